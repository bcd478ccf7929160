// libFuzzer target for the analysis of a whole message file: every input is
// written to a file and analysed as the pipeline does it (header scan,
// envelope, qualified senders, aliases), then a working copy is written with
// every recognised field regenerated, which reads the file again by the
// positions the scan recorded. Checks what every analysis must satisfy; any
// input must end normally or in a FatalExit (no crash, no leak, no undefined
// behaviour).
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "frame/fatal.h"
#include "fuzz_files.h"
#include "generation/working_copy.h"
#include "message/alias.h"
#include "routing/header_analysis.h"
#include "routing/message_context.h"
#include "settings/run.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

void CheckAddresses(const pv::AddressList& list) {
  for (const pv::AddressEntry& e : list) {
    Check(!e.address.empty() && e.address.size() <= 255 && e.display.size() <= 255 && e.form <= 7);
  }
}

pv::Run& SharedRun() {
  static pv::Run* run = [] {
    auto* r = new pv::Run;
    r->settings.locals.Add("here.test");
    r->settings.spooldir = fuzz::FuzzDirectory();
    pv::AliasGroup domain;
    domain.Add("@here.test");
    domain.Add("@old.test");
    r->settings.alias.Add(std::move(domain));
    pv::AliasGroup names;
    names.Add("postmaster");
    names.Add("root");
    names.Add("ADMIN@here.test");
    r->settings.alias.Add(std::move(names));
    return r;
  }();
  return *run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::FuzzFile("message");
  if (!fuzz::WriteFuzzFile(path, data, size)) return 0;

  pv::Run& run = SharedRun();
  pv::MessageRequest request;
  request.config_name = "Main";
  request.message_file = path;
  pv::MessageContext ctx(request);
  try {
    pv::AnalyseHeader(run, ctx);
    pv::DetermineEnvelope(ctx);
    pv::QualifySenders(run.settings, ctx);
    pv::ApplyAliases(run.settings.alias, ctx.recipients);
    pv::ApplyAliasesToHeader(run.settings.alias, ctx);
  } catch (const pv::FatalExit&) {
    return 0;
  }

  Check(ctx.message_size == static_cast<int64_t>(size));
  Check(!ctx.senders.empty() && !ctx.recipients.empty());
  CheckAddresses(ctx.senders);
  CheckAddresses(ctx.recipients);
  const pv::AnalysedHeader& h = ctx.header;
  for (int i = 1; i <= pv::kFieldCount; ++i) {
    const pv::HeaderField& field = h[i];
    CheckAddresses(field.addresses);
    if (i <= pv::kFieldXDeliverTo) Check((field.start_line == 0) == field.addresses.empty());
    if (field.start_line != 0) {
      Check(field.start_line >= 1 && field.line_count >= 1);
      Check(field.start_line + field.line_count - 1 <= static_cast<int32_t>(size) + 1);
    }
  }
  // The charset position belongs to the last Content-Type field that had a
  // charset parameter; a later one without keeps it but replaces the value,
  // so only the bounds of a 255-character value hold.
  if (h[pv::kFieldContentType].start_line != 0) {
    Check(h.charset_start >= 9 && h.charset_start <= h.charset_end && h.charset_end <= 256);
  }

  // Regenerate every recognised field, relabelling the charset too.
  for (int i = 1; i <= pv::kFieldCount; ++i) {
    if (ctx.header[i].start_line != 0) {
      ctx.header[i].changed = true;
      ctx.header_changed = true;
    }
  }
  pv::WorkingCopySource source;
  source.message_file = path;
  source.subject = ctx.subject;
  source.senders = &ctx.senders;
  source.recipients = &ctx.recipients;
  source.header = &ctx.header;
  source.header_changed = ctx.header_changed;
  pv::Translation translation;
  translation.target = pv::kCharsetKoi;
  translation.table = pv::PairTable(pv::kCharsetAlt, pv::kCharsetKoi);
  try {
    int64_t written = -1;
    pv::WorkingCopy copy = pv::BuildWorkingCopy(run, source, translation, written);
    struct stat st;
    Check(stat(copy.OnDisk(run).c_str(), &st) == 0 && st.st_size == written);
    copy.Erase();
  } catch (const pv::FatalExit&) {
  }
  return 0;
}
