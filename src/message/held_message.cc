/*
 * Keeps a list of the objects that hold a message, through which Find turns a name into its
 * holder. The other Hold variants call Hold, which drops the old state and registers the object,
 * then fill in their own fields. Release, also run by the destructor, takes the object out again.
 */
#include "message/held_message.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace pv {

namespace {

// The live holders, newest last. A handful at most: a linear search is the
// cheapest lookup.
std::vector<HeldMessage*>& Holders() {
  static std::vector<HeldMessage*> holders;
  return holders;
}

}  // namespace

HeldMessage::~HeldMessage() { Release(); }

void HeldMessage::Hold(std::string name, std::string bytes) {
  // Releasing first keeps this object in the list only once and makes it the newest.
  Release();
  name_ = std::move(name);
  bytes_ = std::move(bytes);
  held_ = true;
  Holders().push_back(this);
}

void HeldMessage::HoldStandardInput(std::string name, uint64_t size) {
  // This comes first because the Release inside it would reset the two fields set below.
  Hold(std::move(name), std::string());
  standard_input_ = true;
  input_size_ = size;
}

void HeldMessage::HoldCopy(std::string name, std::string head, std::string source, uint64_t from,
                           uint64_t to, uint8_t table) {
  Hold(std::move(name), std::move(head));
  source_ = std::move(source);
  copy_from_ = from;
  copy_to_ = to;
  copy_table_ = table;
}

void HeldMessage::HoldOpenFile(std::string name, uint64_t size, const os::File& file) {
  HoldStandardInput(std::move(name), size);
  open_file_ = &file;
}

void HeldMessage::Release() {
  if (!held_) return;
  held_ = false;
  standard_input_ = false;
  open_file_ = nullptr;
  input_size_ = 0;
  std::string().swap(source_);
  copy_from_ = copy_to_ = 0;
  copy_table_ = 0xFF;
  std::vector<HeldMessage*>& holders = Holders();
  // name_ keeps its old value, but Find searches only this list and no longer matches it.
  holders.erase(std::remove(holders.begin(), holders.end(), this), holders.end());
  std::string().swap(bytes_);
  identity_.clear();
}

HeldMessage* HeldMessage::Find(std::string_view name) {
  const std::vector<HeldMessage*>& holders = Holders();
  for (auto it = holders.rbegin(); it != holders.rend(); ++it) {
    if ((*it)->name_ == name) return *it;
  }
  return nullptr;
}

}  // namespace pv
