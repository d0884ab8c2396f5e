// Hand-made Arrow records for the native programs (GoogleTest suite, fuzzers, the
// ThreadSanitizer driver): a valid primitive array and its schema, laid out as a producer would
// export them, whose release callbacks only log that they ran. Free of GoogleTest, so programs
// outside the suite include it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bridge.h"

namespace vadar::testing_support {

// Each callback records the name of the record it was called with; a callback that receives
// some other record logs that too. The callbacks deliberately leave `release` set, so a test
// sees whether the consumer clears the field itself.
struct ReleaseTag {
    std::vector<std::string>* log;
    std::string name;
    const void* record;
};

inline void logArrayRelease(ArrowArray* array) {
    auto* tag = static_cast<ReleaseTag*>(array->private_data);
    tag->log->push_back(array == tag->record ? tag->name : tag->name + " (wrong record)");
}

inline void logSchemaRelease(ArrowSchema* schema) {
    auto* tag = static_cast<ReleaseTag*>(schema->private_data);
    tag->log->push_back(schema == tag->record ? tag->name : tag->name + " (wrong record)");
}

// A valid primitive array with its schema, two children and a dictionary on both records, laid
// out as a producer would export it. Tests break one field at a time. The object keeps its
// address for life, since the records point into it.
class HandMadeArrow {
public:
    template <typename Element>
    HandMadeArrow(const char* format, const std::vector<Element>& values)
        : format_(format),
          storage_((values.size() * sizeof(Element) + 7) / 8 + 1, 0) {
        std::memcpy(storage_.data(), values.data(), values.size() * sizeof(Element));
        buffers_[0] = nullptr;
        buffers_[1] = storage_.data();

        array = ArrowArray{};
        array.length = static_cast<int64_t>(values.size());
        array.null_count = 0;
        array.offset = 0;
        array.n_buffers = 2;
        array.buffers = buffers_;
        array.n_children = 2;
        array.children = arrayChildPointers_;
        array.dictionary = &arrayDictionary_;
        array.release = logArrayRelease;
        array.private_data = &tags_[0];
        tags_[0] = ReleaseTag{&releases, "array", &array};

        schema = ArrowSchema{};
        schema.format = format_.c_str();
        schema.n_children = 2;
        schema.children = schemaChildPointers_;
        schema.dictionary = &schemaDictionary_;
        schema.release = logSchemaRelease;
        schema.private_data = &tags_[1];
        tags_[1] = ReleaseTag{&releases, "schema", &schema};

        const char* names[] = {"array child 0", "array child 1", "array dictionary"};
        ArrowArray* dependents[] = {&arrayChildren_[0], &arrayChildren_[1], &arrayDictionary_};
        for (int i = 0; i < 3; ++i) {
            *dependents[i] = ArrowArray{};
            dependents[i]->release = logArrayRelease;
            dependents[i]->private_data = &tags_[2 + i];
            tags_[2 + i] = ReleaseTag{&releases, names[i], dependents[i]};
        }
        arrayChildPointers_[0] = &arrayChildren_[0];
        arrayChildPointers_[1] = &arrayChildren_[1];

        const char* schemaNames[] = {"schema child 0", "schema child 1", "schema dictionary"};
        ArrowSchema* schemaDependents[] = {&schemaChildren_[0], &schemaChildren_[1],
                                           &schemaDictionary_};
        for (int i = 0; i < 3; ++i) {
            *schemaDependents[i] = ArrowSchema{};
            schemaDependents[i]->format = "i";
            schemaDependents[i]->release = logSchemaRelease;
            schemaDependents[i]->private_data = &tags_[5 + i];
            tags_[5 + i] = ReleaseTag{&releases, schemaNames[i], schemaDependents[i]};
        }
        schemaChildPointers_[0] = &schemaChildren_[0];
        schemaChildPointers_[1] = &schemaChildren_[1];
    }

    HandMadeArrow(const HandMadeArrow&) = delete;
    HandMadeArrow& operator=(const HandMadeArrow&) = delete;

    std::uint64_t arrayAddress() const { return reinterpret_cast<std::uint64_t>(&array); }
    std::uint64_t schemaAddress() const { return reinterpret_cast<std::uint64_t>(&schema); }
    const void* data() const { return storage_.data(); }
    // How often the callback of the record named `name` ran.
    long releaseCount(const std::string& name) const {
        return std::count(releases.begin(), releases.end(), name);
    }

    ArrowArray array;
    ArrowSchema schema;
    std::vector<std::string> releases;

private:
    std::string format_;
    std::vector<std::uint64_t> storage_;  // 8-byte aligned for every element type
    const void* buffers_[2];
    ArrowArray arrayChildren_[2];
    ArrowArray* arrayChildPointers_[2];
    ArrowArray arrayDictionary_;
    ArrowSchema schemaChildren_[2];
    ArrowSchema* schemaChildPointers_[2];
    ArrowSchema schemaDictionary_;
    ReleaseTag tags_[8];
};

// A snapshot of both records, to show that a refused import left them exactly as they were.
struct RecordSnapshot {
    explicit RecordSnapshot(const HandMadeArrow& records)
        : array(records.array), schema(records.schema) {}

    bool matches(const HandMadeArrow& records) const {
        return std::memcmp(&array, &records.array, sizeof array) == 0 &&
               std::memcmp(&schema, &records.schema, sizeof schema) == 0;
    }

    ArrowArray array;
    ArrowSchema schema;
};

}  // namespace vadar::testing_support
