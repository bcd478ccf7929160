// The two list kinds of the system.
//
// TextList: texts of at most 255 bytes each, in the order they were added;
// no sorting and no removal of duplicates. RecordList<T>: owned records in the
// order they were added; a record never moves once added, so a reference to an
// entry stays valid until the list is cleared. Clearing releases everything a
// list owns and leaves it reusable.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/text.h"

namespace pv {

class TextList {
 public:
  void Add(std::string_view text) {
    items_.emplace_back(text.substr(0, text.size() < Str::kCapacity ? text.size() : Str::kCapacity));
  }
  void Clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::string& front() const { return items_.front(); }
  const std::string& operator[](size_t i) const { return items_[i]; }
  std::vector<std::string>::const_iterator begin() const { return items_.begin(); }
  std::vector<std::string>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<std::string> items_;
};

template <typename T>
class RecordList {
 public:
  class Iterator {
   public:
    using Inner = typename std::vector<std::unique_ptr<T>>::const_iterator;
    explicit Iterator(Inner it) : it_(it) {}
    T& operator*() const { return **it_; }
    T* operator->() const { return it_->get(); }
    Iterator& operator++() { ++it_; return *this; }
    bool operator==(const Iterator& other) const { return it_ == other.it_; }
    bool operator!=(const Iterator& other) const { return it_ != other.it_; }

   private:
    Inner it_;
  };

  RecordList() = default;
  RecordList(RecordList&&) noexcept = default;
  RecordList& operator=(RecordList&&) noexcept = default;
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;

  // Takes over the record.
  T& Add(std::unique_ptr<T> record) {
    items_.push_back(std::move(record));
    return *items_.back();
  }
  T& Add(T record) { return Add(std::make_unique<T>(std::move(record))); }
  void Clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  T& front() const { return *items_.front(); }
  T& operator[](size_t i) const { return *items_[i]; }
  Iterator begin() const { return Iterator(items_.begin()); }
  Iterator end() const { return Iterator(items_.end()); }

 private:
  std::vector<std::unique_ptr<T>> items_;
};

// An alias group: the first name stands for all the others.
using AliasGroup = TextList;
using AliasGroups = RecordList<AliasGroup>;

}  // namespace pv
