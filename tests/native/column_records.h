// Arrow arrays built for the column and group tests: numbers, strings, string views and
// dictionaries, with nulls and with an offset into their buffers, laid out as a producer would
// lay them out. Each record owns its buffers and keeps its address (the records point into it).
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"

namespace vadar::testing_support {

// Factories build the buffers in slot order: withValidity makes slot 0, the factory adds its own,
// and seal() then publishes the pointers. No buffer may be added or resized after that, since the
// array would keep the old pointers. The memory belongs to this object, so it must outlive every
// reader of its records, even after their release callbacks have run.
class ColumnRecord {
public:
    // The array points into pointers_ and the schema into format_, so a copy would refer to the
    // original's memory. Deleting the copy also rules out moves.
    ColumnRecord(const ColumnRecord&) = delete;
    ColumnRecord& operator=(const ColumnRecord&) = delete;

    // Elements of a fixed width; the first `offset` elements are filler before the array.
    template <typename T>
    static std::unique_ptr<ColumnRecord> numbers(const char* format,
                                                 const std::vector<std::optional<T>>& values,
                                                 std::int64_t offset = 0) {
        auto record = withValidity(format, values, offset);
        // With offset 2 and three 4-byte values this is 20 bytes, and the first value starts at
        // byte 8. The filler stays zero.
        std::vector<std::uint8_t>& data = record->addBuffer((offset + values.size()) * sizeof(T));
        for (std::size_t i = 0; i < values.size(); ++i) {
            // A null still takes up its slot, filled with T{}; only the validity bit tells it from
            // a real zero.
            const T value = values[i].value_or(T{});
            std::memcpy(data.data() + (offset + i) * sizeof(T), &value, sizeof(T));
        }
        record->seal();
        return record;
    }

    // utf8 ("u", 32-bit offsets) or large utf8 ("U", 64-bit).
    static std::unique_ptr<ColumnRecord> strings(const char* format,
                                                 const std::vector<std::optional<std::string>>& values,
                                                 std::int64_t offset = 0) {
        auto record = withValidity(format, values, offset);
        const bool large = format[0] == 'U';
        const std::size_t width = large ? 8 : 4;
        std::string bytes;
        std::vector<std::int64_t> starts;
        // Each filler element holds one character, so the array's first string doesn't start at
        // byte 0 and a reader that ignores the offset gets '#' instead.
        for (std::int64_t i = 0; i < offset; ++i) {
            starts.push_back(static_cast<std::int64_t>(bytes.size()));
            bytes += '#';
        }
        for (const auto& value : values) {
            // A null adds a start but no bytes, so it has length 0. Offset 1 with "ab", null, "c"
            // gives the bytes #abc and the starts 0, 1, 3, 3, 4.
            starts.push_back(static_cast<std::int64_t>(bytes.size()));
            if (value) bytes += *value;
        }
        // The closing offset: n strings need n + 1 entries, because a string's length is the
        // difference between its start and the next.
        starts.push_back(static_cast<std::int64_t>(bytes.size()));
        std::vector<std::uint8_t>& offsets = record->addBuffer(starts.size() * width);
        for (std::size_t i = 0; i < starts.size(); ++i) {
            if (large) {
                std::memcpy(offsets.data() + i * 8, &starts[i], 8);
            } else {
                const auto start = static_cast<std::int32_t>(starts[i]);
                std::memcpy(offsets.data() + i * 4, &start, 4);
            }
        }
        std::vector<std::uint8_t>& data = record->addBuffer(bytes.size());
        std::memcpy(data.data(), bytes.data(), bytes.size());
        record->seal();
        return record;
    }

    // String views ("vu"): up to 12 bytes inline, longer ones in one data buffer.
    static std::unique_ptr<ColumnRecord> stringViews(
        const std::vector<std::optional<std::string>>& values) {
        auto record = withValidity("vu", values, 0);
        // 16 bytes per view: a 4-byte length, then either up to 12 bytes of text or a 4-byte
        // prefix, a buffer index and a position. Unused inline bytes stay zero.
        std::vector<std::uint8_t>& views = record->addBuffer(values.size() * 16);
        std::string bytes;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::string text = values[i].value_or("");
            const auto length = static_cast<std::int32_t>(text.size());
            std::uint8_t* view = views.data() + i * 16;
            std::memcpy(view, &length, 4);
            if (text.size() <= 12) {
                std::memcpy(view + 4, text.data(), text.size());
            } else {
                // Counts data buffers only, so 0 means slot 2 of the array, after the validity and
                // the views.
                const std::int32_t buffer = 0;
                // Read before the text is appended, so it is where this text begins: after a first
                // long text of 13 bytes, the next one starts at 13.
                const auto at = static_cast<std::int32_t>(bytes.size());
                std::memcpy(view + 4, text.data(), 4);
                std::memcpy(view + 8, &buffer, 4);
                std::memcpy(view + 12, &at, 4);
                bytes += text;
            }
        }
        // The extra byte keeps the buffer from being empty when all the texts fit inline.
        std::vector<std::uint8_t>& data = record->addBuffer(bytes.size() + 1);
        std::memcpy(data.data(), bytes.data(), bytes.size());
        const std::int64_t size = static_cast<std::int64_t>(bytes.size());
        // The last buffer lists the length of each data buffer, here a single one, without the
        // spare byte. This brings the array to four buffers.
        std::vector<std::uint8_t>& sizes = record->addBuffer(8);
        std::memcpy(sizes.data(), &size, 8);
        record->seal();
        return record;
    }

    // Indices into `entries`, the record's dictionary.
    template <typename Index>
    static std::unique_ptr<ColumnRecord> dictionary(const char* indexFormat,
                                                    const std::vector<std::optional<Index>>& indices,
                                                    std::unique_ptr<ColumnRecord> entries,
                                                    std::int64_t offset = 0) {
        auto record = numbers(indexFormat, indices, offset);
        // The record takes over the entries, so the dictionary pointers set below stay valid as
        // long as the record does.
        record->entries_ = std::move(entries);
        record->array.dictionary = &record->entries_->array;
        record->schema.dictionary = &record->entries_->schema;
        return record;
    }

    // Zeroed at the start, which withValidity relies on when it counts nulls upwards.
    ArrowArray array{};
    ArrowSchema schema{};

private:
    ColumnRecord() = default;

    template <typename T>
    static std::unique_ptr<ColumnRecord> withValidity(const char* format,
                                                      const std::vector<std::optional<T>>& values,
                                                      std::int64_t offset) {
        // Uses new directly because std::make_unique can't reach the private constructor.
        std::unique_ptr<ColumnRecord> record(new ColumnRecord());
        record->format_ = format;
        record->array.length = static_cast<std::int64_t>(values.size());
        record->array.offset = offset;
        // Rounds up to whole bytes: offset 3 with 6 values is 9 bits, so 2 bytes. Filler bits stay
        // clear and are not counted as nulls.
        std::vector<std::uint8_t>& validity = record->addBuffer((offset + values.size() + 7) / 8);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::size_t bit = static_cast<std::size_t>(offset) + i;
            if (values[i]) {
                // Bits run from the lowest upwards: bit 9 is mask 0x02 in byte 1.
                validity[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
            } else {
                ++record->array.null_count;
            }
        }
        return record;
    }

    // The returned reference survives later calls, because the list holds pointers and growing it
    // doesn't move the buffers themselves.
    std::vector<std::uint8_t>& addBuffer(std::size_t bytes) {
        buffers_.push_back(std::make_unique<std::vector<std::uint8_t>>(bytes, 0));
        return *buffers_.back();
    }

    void seal() {
        for (const auto& buffer : buffers_) pointers_.push_back(buffer->data());
        // No nulls: no validity buffer, as producers do.
        if (array.null_count == 0) pointers_[0] = nullptr;
        // Slot 0 counts even when its pointer is null, so the number of buffers doesn't depend on
        // whether there are nulls.
        array.n_buffers = static_cast<std::int64_t>(pointers_.size());
        array.buffers = pointers_.data();
        // Only marks the record as released; the buffers are freed when the ColumnRecord is
        // destroyed.
        array.release = [](ArrowArray* a) { a->release = nullptr; };
        schema.format = format_.c_str();
        schema.release = [](ArrowSchema* s) { s->release = nullptr; };
    }

    std::string format_;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> buffers_;
    std::vector<const void*> pointers_;
    std::unique_ptr<ColumnRecord> entries_;
};

// The records' addresses, as the companion passes them to the readers.
struct Addresses {
    // The same index in both lists refers to the same chunk.
    std::vector<std::uint64_t> arrays, schemas;
};

// Collects bare addresses and takes no ownership, so the chunks must stay alive while the result
// is in use.
inline Addresses addressesOf(const std::vector<const ColumnRecord*>& chunks) {
    Addresses addresses;
    for (const ColumnRecord* chunk : chunks) {
        addresses.arrays.push_back(reinterpret_cast<std::uint64_t>(&chunk->array));
        addresses.schemas.push_back(reinterpret_cast<std::uint64_t>(&chunk->schema));
    }
    return addresses;
}

}  // namespace vadar::testing_support
