#include "routing/actions.h"

#include "delivery/spool.h"
#include "frame/fatal.h"
#include "message/text_operations.h"
#include "platform/os.h"
#include "routing/deliveries.h"
#include "routing/external_program.h"
#include "routing/journal_steps.h"
#include "routing/local_recipients.h"
#include "routing/pipeline.h"
#include "routing/routing_files.h"

namespace pv {

namespace {

struct ActionCall {
  Run& run;
  MessageContext& ctx;
  RuleState& state;
  const ParsedRoutingFile& file;
  const RoutingLine& line;
  const Str& value;
};

using ActionHandler = void (*)(ActionCall& call);

void NoAction(ActionCall&) {}

// POP3: every word names a local mailbox (or a list file of names).
void DeliverPop3(ActionCall& call) {
  Str rest = call.value;
  Str word;
  while (NextWord(rest, word)) {
    if (!word.empty() && word[0] == '%') {
      const TextList& names = RoutingFilesOf(call.run).lists().Names(call.run.settings, word.view().substr(1));
      for (const std::string& name : names) DeliverToLocalUsers(call.run, call.ctx, call.state, name);
    } else {
      DeliverToLocalUsers(call.run, call.ctx, call.state, word, call.line.value_cut && rest.empty());
    }
  }
}

// FORWARD: the working copy is routed again under another block, from the
// matched sender to the addresses after the block name.
void Forward(ActionCall& call) {
  Str rest = call.value;
  Str block;
  NextWord(rest, block);
  if (rest.empty()) call.file.Error(call.line, kForwardWithoutAddresses);
  AddressList senders;
  if (call.state.matched_sender != nullptr) AddAddressCopy(senders, *call.state.matched_sender);
  AddressList recipients;
  Str word;
  while (NextWord(rest, word)) {
    if (!word.empty() && word[0] == '%') {
      const AddressList& listed = RoutingFilesOf(call.run).lists().Addresses(call.run.settings, word.view().substr(1));
      for (const AddressEntry& entry : listed) AddAddressCopy(recipients, entry);
    } else {
      ParseAddresses(recipients, word);
    }
  }
  MessageRequest request;
  request.config_name = block;
  request.from = &senders;
  request.to = &recipients;
  request.message_file = OwnWorkingCopy(call.run, call.state);
  request.no_log = true;
  request.deliveries = &call.ctx.deliveries;
  request.marks = &call.ctx.marks;
  int32_t result = 1;  // stays nonzero when the nested call is refused or skipped
  call.ctx.deliveries.Forward(call.run, call.ctx, call.state, request, &result);
  if (result != 0) call.ctx.delivery_failed = true;
}

// EXEC: runs a program with the placeholders of the value filled.
void Exec(ActionCall& call) { RunExecAction(call.run, call.ctx, call.state, call.value); }

// SENDSEM: posts the event semaphore the value names.
void SendSem(ActionCall& call) { call.ctx.deliveries.PostSemaphore(call.run, SemaphoreName(call.value)); }

// The spool actions: the value names the target directory.
void Spool(ActionCall& call, SpoolLayout layout) {
  std::string directory = os::NativePath(call.value);
  AddBackslash(directory);
  JournalTarget asked;
  if (!BeginTarget(call.run, call.ctx, call.state, "Spool:" + directory, {}, asked)) return;
  call.ctx.deliveries.DeliverToSpool(call.run, call.ctx, call.state, directory, layout);
  ++call.run.reports.deliveries;
  EndTarget(call.run, call.ctx, asked);
}
void SpoolPlain(ActionCall& call) { Spool(call, SpoolLayout::kPlain); }
void SpoolShared(ActionCall& call) { Spool(call, SpoolLayout::kSharedIndex); }
void SpoolOwn(ActionCall& call) { Spool(call, SpoolLayout::kOwnIndex); }
void SpoolQueue(ActionCall& call) { Spool(call, SpoolLayout::kQueue); }

constexpr ActionHandler kHandlers[] = {
    NoAction,     // no ACTION yet
    DeliverPop3,  // POP3
    Exec,         // EXEC
    SpoolPlain,   // SPOOL
    SpoolPlain,   // SPOOL1
    SpoolShared,  // SPOOL2
    SpoolOwn,     // SPOOL3
    SendSem,      // SENDSEM
    Forward,      // FORWARD
    SpoolQueue,   // SPOOL4
    SpoolQueue,   // WSPOOL
};

}  // namespace

void CarryOutAction(Run& run, MessageContext& ctx, RuleState& state, const ParsedRoutingFile& file,
                    const RoutingLine& line, const Str& value) {
  ActionCall call{run, ctx, state, file, line, value};
  kHandlers[state.action_code](call);
}

}  // namespace pv
