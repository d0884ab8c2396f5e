// Partition values as numbers for the sequence search: strings, and dictionaries of strings,
// coded so that equal strings get equal codes and different strings different ones. The table
// keeps its own copy of every string it has met, so a stream's batches, coded one after another
// with the same table, agree on every code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "groups.h"

namespace vadar {

class StringCodes {
public:
    // The code of `text`: a new string gets the number of distinct strings met before it.
    std::uint64_t codeOf(std::string_view text);
    std::size_t size() const { return starts_.size() - 1; }

    // Writes the code of each row of a string key column (KeyKind::String) to codes[row] and
    // whether the row has one to valid[row]: 0 for a null row, a null dictionary entry or an
    // index outside the dictionary (code 0), 1 otherwise. A dictionary's entries are coded
    // once per chunk and its rows mapped through them. Up to `threads` slices of the rows are
    // coded side by side; the codes are those of coding the rows one after another.
    void codeColumn(const KeyColumn& column, std::uint64_t* codes, std::uint8_t* valid,
                    std::size_t threads = 1);

private:
    std::string_view stored(std::uint32_t code) const;
    void codeRows(const KeyColumn& column, std::int64_t begin, std::int64_t end,
                  std::uint64_t* codes, std::uint8_t* valid);
    void grow();

    std::string bytes_;
    std::vector<std::size_t> starts_{0};  // string c is bytes_[starts_[c], starts_[c + 1])
    std::vector<std::size_t> hashes_;     // hash of string c, so that growing rehashes nothing
    std::vector<std::uint32_t> table_;    // open addressing, linear probing: codes or kEmpty
    std::size_t mask_ = 0;
};

}  // namespace vadar
