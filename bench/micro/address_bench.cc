// Address parsing of long folded To fields and the matching of address
// lists against rule patterns.
#include <benchmark/benchmark.h>

#include <string>

#include "message/address.h"
#include "routing/rule_engine.h"
#include "settings/settings.h"

namespace {

// The lines of a To field of `count` addresses in the forms mail carries,
// folded before any address that would pass 78 columns.
std::vector<std::string> FoldedToField(int count) {
  std::vector<std::string> lines;
  std::string line;
  for (int i = 0; i < count; ++i) {
    std::string item;
    switch (i % 4) {
      case 0: item = "user" + std::to_string(i) + "@example.org"; break;
      case 1: item = "\"Doe, John " + std::to_string(i) + "\" <john" + std::to_string(i) + "@mail.example.com>"; break;
      case 2: item = "Ann Other <ann" + std::to_string(i) + "@localhost>"; break;
      default: item = "<bare" + std::to_string(i) + "@sub.domain.example.net> (comment)"; break;
    }
    if (i + 1 < count) item += ",";
    if (!line.empty() && line.size() + item.size() + 1 > 78) {
      lines.push_back(line);
      line = "       ";
    }
    line += " " + item;
  }
  lines.push_back(line);
  return lines;
}

void BM_ParseAddressPiecesFolded(benchmark::State& state) {
  std::vector<std::string> lines = FoldedToField(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    pv::TextList pieces;
    size_t total = 0;
    for (const std::string& l : lines) {
      pieces.Add(l);
      total += l.size();
    }
    pv::AddressList list;
    pv::ParseAddressPieces(list, pieces, total);
    benchmark::DoNotOptimize(list.size());
    bytes += total;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseAddressPiecesFolded)->Arg(10)->Arg(100)->Arg(1000);

// The short form: the first 255 characters of one field line.
void BM_ParseAddresses255(benchmark::State& state) {
  std::vector<std::string> lines = FoldedToField(20);
  std::string text;
  for (const std::string& l : lines) text += l;
  text.resize(255);
  for (auto _ : state) {
    pv::AddressList list;
    pv::ParseAddresses(list, text);
    benchmark::DoNotOptimize(list.size());
  }
}
BENCHMARK(BM_ParseAddresses255);

// `count` recipients, none of which matches the patterns but the last.
void BM_MatchAddressList(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  pv::Settings settings;
  for (const char* domain : {"example.org", "localhost", "mail.example.org", "example.net"}) {
    settings.locals.Add(domain);
  }
  pv::TextList patterns;
  for (const char* p : {"POSTMASTER@LOCALS", "ORDERS@EXAMPLE.ORG", "*@SALES.EXAMPLE.COM",
                        "BORIS@LOCALS"}) {
    patterns.Add(p);
  }
  pv::AddressList addresses;
  for (int i = 0; i + 1 < count; ++i) {
    pv::ParseAddresses(addresses, "someone" + std::to_string(i) + "@remote" + std::to_string(i) + ".test");
  }
  pv::ParseAddresses(addresses, "Boris <boris@mail.example.org>");
  for (auto _ : state) {
    pv::AddressEntry* match = pv::MatchAddressList(settings, patterns, addresses);
    benchmark::DoNotOptimize(match);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_MatchAddressList)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
