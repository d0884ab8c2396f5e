// Fuzzes the record checks and the reading of records. Each input describes one to four pairs
// of Arrow records, field by field: length, offset, null count, buffer count, a null buffer table
// or data buffer, the format string, released flags and zero addresses. Every piece of memory a
// record points to is a heap block of exactly the size the record claims, so reading one element
// too many is an AddressSanitizer report. The records then go to one of four consumers (import
// and TDigest, bank add_arrow, bank batch, CEP batch), and the outcome is checked against a
// model of the checks: the refusal and its message, the values read, the digests (against a twin
// fed value by value), the records left as they were or released exactly once.
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge.h"
#include "cep.h"
#include "fuzz_input.h"
#include "messages.h"
#include "search_model.h"
#include "tdigest.h"
#include "type.h"

namespace vadar::fuzzing {
namespace {

constexpr std::int64_t kLargestLength = 300;  // longer claims get no data buffer at all
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// ---------------------------------------------------------------------------------------------
// Records

// One pair of records and every block behind them. The pair itself lives on the heap too, so a
// read past either record is caught as well. A record made released has lost what it points
// to, as after a producer's release callback, so reading through it is a use after free.
struct Records {
    ArrowArray array{};
    ArrowSchema schema{};
    std::unique_ptr<char[]> format;
    std::unique_ptr<const void*[]> table;
    std::unique_ptr<std::uint8_t[]> data;
    std::unique_ptr<std::uint8_t[]> validity;
    std::unique_ptr<std::uint8_t[]> spare;
    std::uint64_t arrayAddress = 0;
    std::uint64_t schemaAddress = 0;
    int arrayReleases = 0;
    int schemaReleases = 0;
    bool arrayLive = false;
    bool schemaLive = false;
    ArrowArray arrayBefore{};
    ArrowSchema schemaBefore{};

    void snapshot() {
        arrayBefore = array;
        schemaBefore = schema;
    }
    bool unchanged() const {
        return std::memcmp(&array, &arrayBefore, sizeof array) == 0 &&
               std::memcmp(&schema, &schemaBefore, sizeof schema) == 0 && arrayReleases == 0 &&
               schemaReleases == 0;
    }
    // What a consumer that released the pair leaves: each callback ran once, both fields are
    // null, and nothing else changed.
    bool releasedOnce() const {
        ArrowArray releasedArray = arrayBefore;
        ArrowSchema releasedSchema = schemaBefore;
        releasedArray.release = nullptr;
        releasedSchema.release = nullptr;
        return std::memcmp(&array, &releasedArray, sizeof array) == 0 &&
               std::memcmp(&schema, &releasedSchema, sizeof schema) == 0 &&
               arrayReleases == (arrayLive ? 1 : 0) && schemaReleases == (schemaLive ? 1 : 0);
    }
    char formatCharacter() const { return schema.format == nullptr ? '\0' : schema.format[0]; }
};

// Like a producer's callbacks: count the call and mark the record released.
void countArrayRelease(ArrowArray* array) {
    ++static_cast<Records*>(array->private_data)->arrayReleases;
    array->release = nullptr;
}
void countSchemaRelease(ArrowSchema* schema) {
    ++static_cast<Records*>(schema->private_data)->schemaReleases;
    schema->release = nullptr;
}

// Bytes per element for a format character, or 0 when it names no readable type.
std::int64_t elementBytes(char format) {
    switch (format) {
        case 'c': case 'C': return 1;
        case 's': case 'S': case 'e': return 2;
        case 'i': case 'I': case 'f': return 4;
        case 'l': case 'L': case 'g': return 8;
        default: return 0;
    }
}

bool knownFormat(char format) { return format == 'b' || elementBytes(format) > 0; }

const char* formatFrom(std::uint8_t selector) {
    static const char* const formats[] = {
        "c", "C", "s", "S", "i", "I", "l", "L", "e", "f", "g", "b",
        nullptr, "", "u", "z", "+l", "tsn:", "n", "gx", "L", "g", "Lz", "f",
    };
    return formats[selector % (sizeof formats / sizeof formats[0])];
}

std::int64_t pick(std::uint8_t selector, std::initializer_list<std::int64_t> values) {
    return values.begin()[selector % values.size()];
}

struct Shape {
    std::int64_t longest = kLargestLength;  // lengths drawn from 1 to this
    char forcedFormat = '\0';               // a format to use unless the input asks otherwise
    std::uint64_t positionLimit = 0;        // nonzero: data words are taken modulo this
};

std::unique_ptr<Records> makeRecords(Input& in, const Shape& shape) {
    auto r = std::make_unique<Records>();
    const std::uint8_t flags = in.byte();
    const bool arrayReleased = (flags & 0x01) != 0;
    const bool schemaReleased = (flags & 0x02) != 0;
    const bool noTable = (flags & 0x04) != 0;
    const bool noData = (flags & 0x08) != 0;
    const bool withValidity = (flags & 0x10) != 0;
    const bool zeroArrayAddress = (flags & 0x20) != 0;
    const bool zeroSchemaAddress = (flags & 0x40) != 0;
    const bool oddLength = (flags & 0x80) != 0;

    // The format: the forced one, or one from the table, or raw bytes from the input.
    const std::uint8_t formatSelector = in.byte();
    const char* format = nullptr;
    std::string raw;
    if (shape.forcedFormat != '\0' && formatSelector < 192) {
        raw.assign(1, shape.forcedFormat);
        format = raw.c_str();
    } else if (formatSelector < 240) {
        format = formatFrom(formatSelector);
    } else {
        const std::size_t length = formatSelector % 4;
        for (std::size_t i = 0; i < length; ++i) raw.push_back(static_cast<char>(in.byte() | 1));
        format = raw.c_str();
    }
    if (format != nullptr) {
        const std::size_t size = std::strlen(format) + 1;  // the string, exactly
        r->format = std::make_unique<char[]>(size);
        std::memcpy(r->format.get(), format, size);
    }

    std::int64_t length;
    if (oddLength) {
        length = pick(in.byte(), {0, -1, kInt64Min, kInt64Max, std::int64_t{1} << 31,
                                  (std::int64_t{1} << 32) + 1, kLargestLength + 1});
    } else {
        length = 1 + in.word<std::uint16_t>() % shape.longest;
    }
    const std::uint8_t nullSelector = in.byte();
    const std::int64_t nullCount =
        nullSelector < 224 ? 0 : pick(nullSelector, {-1, 1, 2, length, kInt64Max, kInt64Min});
    const std::uint8_t offsetSelector = in.byte();
    const std::int64_t offset =
        offsetSelector < 224 ? 0 : pick(offsetSelector, {1, -1, 2, kInt64Max});
    const std::uint8_t buffersSelector = in.byte();
    const std::int64_t buffers =
        buffersSelector < 224 ? 2 : pick(buffersSelector, {0, 1, 3, -1, kInt64Max, 2});

    // Data and validity blocks of exactly the claimed size; nothing for a length no block can
    // have, and a block of no bytes for a length of 0 or less.
    const char character = format == nullptr ? '\0' : format[0];
    const bool fits = length <= kLargestLength;
    const std::int64_t elements = length > 0 && fits ? length : 0;
    std::size_t dataBytes = 0;
    if (character == 'b') {
        dataBytes = static_cast<std::size_t>((elements + 7) / 8);
    } else {
        const std::int64_t width = elementBytes(character) > 0 ? elementBytes(character) : 8;
        dataBytes = static_cast<std::size_t>(elements * width);
    }
    if (!noData && fits) {
        r->data = std::make_unique<std::uint8_t[]>(dataBytes);
        in.fill(r->data.get(), dataBytes);
        if (shape.positionLimit != 0 && dataBytes % 8 == 0) {
            for (std::size_t i = 0; i < dataBytes / 8; ++i) {
                std::uint64_t word;
                std::memcpy(&word, r->data.get() + 8 * i, 8);
                word %= shape.positionLimit;
                std::memcpy(r->data.get() + 8 * i, &word, 8);
            }
        }
    }
    if (withValidity && fits) {
        const auto validityBytes = static_cast<std::size_t>((elements + 7) / 8);
        r->validity = std::make_unique<std::uint8_t[]>(validityBytes);
        in.fill(r->validity.get(), validityBytes);
    }
    r->spare = std::make_unique<std::uint8_t[]>(1);
    // the table has the entries the record claims, none for a count no table could have
    const std::size_t tableSize =
        buffers >= 0 && buffers <= 3 ? static_cast<std::size_t>(buffers) : 0;
    r->table = std::make_unique<const void*[]>(tableSize);
    const void* entries[] = {r->validity.get(), r->data.get(), r->spare.get()};
    for (std::size_t i = 0; i < tableSize; ++i) r->table[i] = entries[i];

    r->array.length = length;
    r->array.null_count = nullCount;
    r->array.offset = offset;
    r->array.n_buffers = buffers;
    r->array.n_children = in.byte() % 3;  // never followed: no children pointer is given
    r->array.buffers = noTable ? nullptr : r->table.get();
    r->array.release = arrayReleased ? nullptr : countArrayRelease;
    r->array.private_data = r.get();
    r->schema.format = r->format.get();
    // A producer's release frees what a record points to: the buffers of a released array and
    // the format string of a released schema are gone, and the records keep dangling pointers.
    if (arrayReleased) {
        r->table.reset();
        r->data.reset();
        r->validity.reset();
    }
    if (schemaReleased) r->format.reset();
    r->schema.release = schemaReleased ? nullptr : countSchemaRelease;
    r->schema.private_data = r.get();
    r->arrayLive = !arrayReleased;
    r->schemaLive = !schemaReleased;
    r->arrayAddress = zeroArrayAddress ? 0 : reinterpret_cast<std::uint64_t>(&r->array);
    r->schemaAddress = zeroSchemaAddress ? 0 : reinterpret_cast<std::uint64_t>(&r->schema);
    r->snapshot();
    return r;
}

// ---------------------------------------------------------------------------------------------
// The model of the checks

// The message of the first check the import fails, in the order the checks run; empty when
// the records are accepted.
std::string importRefusal(const Records& r) {
    if (r.schemaAddress == 0) return messages::kSchemaAddress.message;
    if (r.arrayAddress == 0) return messages::kArrayAddress.message;
    if (r.schema.release == nullptr) return messages::kSchemaReleased.message;
    if (r.array.release == nullptr) return messages::kArrayReleased.message;
    if (r.array.offset != 0) return messages::kOffset.message;
    if (r.array.length <= 0) return messages::kLength.message;
    if (r.schema.format == nullptr) return messages::kNullFormat.message;
    if (!knownFormat(r.formatCharacter())) {
        return messages::kUnsupportedFormat.message;
    }
    if (r.array.null_count != 0) return messages::kNulls.message;
    if (r.array.n_buffers != 2) return messages::kBufferCount.message;
    if (r.array.buffers == nullptr) return messages::kBuffersTable.message;
    if (r.data == nullptr) return messages::kDataBuffer.message;
    return "";
}

// Refusal of a digest's add_arrow: the import's, or the one for an array it cannot read.
std::string digestRefusal(const Records& r) {
    std::string refusal = importRefusal(r);
    if (refusal.empty() && r.formatCharacter() == 'b') refusal = messages::kBooleanArray.message;
    return refusal;
}

double halfValue(std::uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1f;
    const int fraction = bits & 0x3ff;
    double magnitude;
    if (exponent == 0) {
        magnitude = fraction * std::ldexp(1.0, -24);
    } else if (exponent == 31) {
        magnitude = fraction == 0 ? INFINITY : NAN;
    } else {
        magnitude = (1.0 + fraction / 1024.0) * std::ldexp(1.0, exponent - 15);
    }
    return (bits & 0x8000) ? -magnitude : magnitude;
}

template <typename Element>
double load(const std::uint8_t* data, std::int64_t i) {
    Element element;
    std::memcpy(&element, data + i * static_cast<std::int64_t>(sizeof(Element)), sizeof element);
    return static_cast<double>(element);
}

// The values an accepted record holds, decoded here independently of the views.
std::vector<double> decode(const Records& r) {
    std::vector<double> values;
    const std::uint8_t* d = r.data.get();
    for (std::int64_t i = 0; i < r.array.length; ++i) {
        switch (r.formatCharacter()) {
            case 'c': values.push_back(load<std::int8_t>(d, i)); break;
            case 'C': values.push_back(load<std::uint8_t>(d, i)); break;
            case 's': values.push_back(load<std::int16_t>(d, i)); break;
            case 'S': values.push_back(load<std::uint16_t>(d, i)); break;
            case 'i': values.push_back(load<std::int32_t>(d, i)); break;
            case 'I': values.push_back(load<std::uint32_t>(d, i)); break;
            case 'l': values.push_back(load<std::int64_t>(d, i)); break;
            case 'L': values.push_back(load<std::uint64_t>(d, i)); break;
            case 'f': values.push_back(load<float>(d, i)); break;
            case 'g': values.push_back(load<double>(d, i)); break;
            case 'e': {
                std::uint16_t bits;
                std::memcpy(&bits, d + 2 * i, 2);
                values.push_back(halfValue(bits));
                break;
            }
            default: mismatch("decode of a record without a view");
        }
    }
    return values;
}

bool sameDouble(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---------------------------------------------------------------------------------------------
// Outcomes

struct Outcome {
    enum Kind { kReturned, kInvalidArgument, kOutOfRange, kRuntimeError, kOther } kind;
    std::string message;
};

template <typename Call>
Outcome outcomeOf(Call&& call) {
    try {
        call();
        return {Outcome::kReturned, ""};
    } catch (const std::invalid_argument& e) {
        return {Outcome::kInvalidArgument, e.what()};
    } catch (const std::out_of_range& e) {
        return {Outcome::kOutOfRange, e.what()};
    } catch (const std::runtime_error& e) {
        return {Outcome::kRuntimeError, e.what()};
    } catch (...) {
        return {Outcome::kOther, ""};
    }
}

void expectRefusal(const Outcome& outcome, const std::string& refusal) {
    if (refusal.empty()) {
        expect(outcome.kind == Outcome::kReturned, "accepted records were refused");
    } else {
        if (outcome.kind != Outcome::kInvalidArgument || outcome.message != refusal) {
            std::fprintf(stderr, "expected invalid_argument \"%s\", got kind %d \"%s\"\n",
                         refusal.c_str(), static_cast<int>(outcome.kind),
                         outcome.message.c_str());
            mismatch("refusal differs from the model");
        }
    }
}

// A digest's answers, with a failed internal check standing as its own answer.
std::vector<double> answers(const TDigest& digest) {
    static const double qs[] = {0.0, 1e-9, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 1.0};
    std::vector<double> result;
    for (const double q : qs) {
        const Outcome outcome = outcomeOf([&] { result.push_back(digest.Quantile(q)); });
        if (outcome.kind != Outcome::kReturned) result.push_back(-12345.0 - outcome.kind);
    }
    return result;
}

bool sameAnswers(const TDigest& a, const TDigest& b) {
    const std::vector<double> x = answers(a);
    const std::vector<double> y = answers(b);
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!sameDouble(x[i], y[i])) return false;
    }
    return true;
}


// ---------------------------------------------------------------------------------------------
// Consumers

// The import on its own, every element read through the view, then a TDigest's add_arrow
// against a twin fed the decoded values one by one, then releaseArrow.
void importAndDigest(Input& in) {
    const std::unique_ptr<Records> r = makeRecords(in, Shape{});
    const std::string refusal = importRefusal(*r);

    std::unique_ptr<BufferView> view;
    expectRefusal(outcomeOf([&] { view = bufferFromArrow(r->arrayAddress, r->schemaAddress); }),
                  refusal);
    expect(r->unchanged(), "the import changed the records");
    if (refusal.empty()) {
        const char format = r->formatCharacter();
        if (format == 'b') {
            expect(view == nullptr, "a Boolean array has a view");
        } else {
            expect(view != nullptr, "a readable array has no view");
            expect(view->data_ == r->data.get(), "the view is not over the data buffer");
            expect(view->length_ == r->array.length, "the view's length differs");
            expect(view->bit_width_ == 8 * elementBytes(format), "the view's width differs");
            const std::vector<double> values = decode(*r);
            for (std::int64_t i = 0; i < view->length_; ++i) {
                expect(sameDouble(view->valueDouble(i), values[i]), "valueDouble differs");
            }
            // the typed path the digests take, without a virtual call per element
            visitTypedView(*view, [&](const auto& typed) {
                for (std::int64_t i = 0; i < typed.length_; ++i) {
                    expect(sameDouble(typed.valueDouble(i), values[i]), "typed read differs");
                }
            });
        }
    }

    const std::uint32_t delta = in.byte() % 64;
    const std::uint32_t bufferSize = in.byte() % 40;
    TDigest digest(delta, bufferSize);
    TDigest twin(delta, bufferSize);
    const std::uint8_t earlier = in.byte() % 8;
    for (std::uint8_t i = 0; i < earlier; ++i) {
        digest.Add(i * 0.5);
        twin.Add(i * 0.5);
    }
    const std::string digestRefused = digestRefusal(*r);
    expectRefusal(outcomeOf([&] { digest.add_arrow(r->arrayAddress, r->schemaAddress); }),
                  digestRefused);
    expect(r->unchanged(), "add_arrow changed the records");
    if (digestRefused.empty()) {
        for (const double value : decode(*r)) twin.Add(value);
    }
    expect(sameAnswers(digest, twin), "the digest differs from its twin");

    if (r->arrayAddress != 0 && r->schemaAddress != 0) {
        releaseArrow(r->arrayAddress, r->schemaAddress);
        expect(r->releasedOnce(), "releaseArrow did not release each record once");
    }
}

// One array into one digest of a bank; the index may be outside the bank.
void bankAddArrow(Input& in) {
    const std::uint32_t count = 1 + in.byte() % 3;
    const std::uint8_t indexSelector = in.byte();
    const std::uint32_t index =
        indexSelector < 224
            ? indexSelector % count
            : static_cast<std::uint32_t>(pick(indexSelector, {count, count + 1, 0xffffffffLL}));
    const std::unique_ptr<Records> r = makeRecords(in, Shape{});
    NTDigest bank(count, 20, 8);

    const std::string refusal = index < count ? digestRefusal(*r) : "";
    const Outcome outcome =
        outcomeOf([&] { bank.add_arrow(index, r->arrayAddress, r->schemaAddress); });
    if (index >= count) {
        expect(outcome.kind == Outcome::kOutOfRange, "an index outside the bank was taken");
        expect(outcome.message == messages::kDigestIndex.message,
               "index refusal message differs");
    } else {
        expectRefusal(outcome, refusal);
    }
    if (index < count && refusal.empty()) {
        expect(r->releasedOnce(), "records read by the bank were not released once");
        TDigest standalone(20, 8);
        for (const double value : decode(*r)) standalone.Add(value);
        expect(sameAnswers(bank.digest(index), standalone), "bank digest differs");
    } else {
        expect(r->unchanged(), "refused records were changed");
        for (std::uint32_t i = 0; i < count; ++i) {
            expect(bank.digest(i).is_empty(), "a refusal changed the bank");
        }
    }
}

// A batch of records into a bank: the first refused position (in position order) is the one
// reported; every other position is read and released.
void bankBatch(Input& in) {
    const std::size_t n = 1 + in.byte() % 4;
    const std::uint8_t sizes = in.byte();
    std::vector<std::unique_ptr<Records>> records;
    for (std::size_t i = 0; i < n; ++i) records.push_back(makeRecords(in, Shape{}));
    std::vector<std::uint64_t> arrays;
    std::vector<std::uint64_t> schemas;
    for (const auto& r : records) {
        arrays.push_back(r->arrayAddress);
        schemas.push_back(r->schemaAddress);
    }
    // Mostly matching sizes; sometimes a list or the bank is one off.
    std::size_t bankSize = n;
    if (sizes >= 240) {
        schemas.pop_back();
    } else if (sizes >= 224) {
        bankSize = n + 1;
    } else if (sizes >= 208) {
        bankSize = n - 1;
    }
    NTDigest bank(static_cast<std::uint32_t>(bankSize), 16, 5);
    std::vector<std::string> refusals;  // judged before the call: reading releases the records
    for (const auto& r : records) refusals.push_back(digestRefusal(*r));

    const Outcome outcome = outcomeOf([&] { bank.batch_add_arrow(arrays, schemas); });
    if (arrays.size() != schemas.size() || arrays.size() != bankSize) {
        const char* message = arrays.size() != schemas.size()
                                  ? messages::kBatchListsDiffer.message
                                  : messages::kBatchBankDiffers.message;
        expectRefusal(outcome, message);
        for (const auto& r : records) expect(r->unchanged(), "a size refusal touched records");
        for (std::size_t i = 0; i < bankSize; ++i) {
            expect(bank.digest(i).is_empty(), "a size refusal changed the bank");
        }
        return;
    }
    std::string firstRefusal;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& refusal = refusals[i];
        if (!refusal.empty() && firstRefusal.empty()) firstRefusal = refusal;
        if (refusal.empty()) {
            expect(records[i]->releasedOnce(), "a position read was not released once");
            TDigest standalone(16, 5);
            for (const double value : decode(*records[i])) standalone.Add(value);
            expect(sameAnswers(bank.digest(i), standalone), "batch digest differs");
        } else {
            expect(records[i]->unchanged(), "a refused position was changed");
            expect(bank.digest(i).is_empty(), "a refused position changed its digest");
        }
    }
    expectRefusal(outcome, firstRefusal);
}

// The CEP entry: the source and condition records, the bound count, the list lengths. When
// the model accepts the call the result must equal the model's search.
void cepBatch(Input& in) {
    std::vector<std::uint32_t> bounds(in.byte() % 4);
    for (std::uint32_t& bound : bounds) {
        const std::uint8_t selector = in.byte();
        bound = selector < 224 ? selector % 6
                               : static_cast<std::uint32_t>(pick(selector, {0, 0xffffffffLL,
                                                                            0x7fffffffLL, 100}));
    }
    const CEP cep(bounds);
    const std::size_t steps = bounds.size() + 1;
    const std::size_t n = 1 + in.byte() % 5;
    const std::uint8_t listShape = in.byte();

    std::vector<std::unique_ptr<Records>> records;
    records.push_back(makeRecords(in, Shape{64, 'L', 0}));
    const Records& source = *records[0];
    const std::int64_t sourceLength =
        source.array.length > 0 && source.array.length <= kLargestLength ? source.array.length : 0;
    for (std::size_t i = 1; i < n; ++i) {
        // Positions up to the source length: the last one is outside the source.
        const Shape shape{16, 'L', static_cast<std::uint64_t>(sourceLength) + 1};
        records.push_back(makeRecords(in, shape));
    }
    std::vector<std::uint64_t> arrays;
    std::vector<std::uint64_t> schemas;
    for (const auto& r : records) {
        arrays.push_back(r->arrayAddress);
        schemas.push_back(r->schemaAddress);
    }
    if (listShape >= 240) schemas.pop_back();
    if (listShape >= 224 && listShape < 232) arrays.clear();
    if (listShape >= 232 && listShape < 240) schemas.push_back(12345);  // surplus is ignored

    // The model, check by check.
    auto refusal = [&]() -> std::string {
        if (arrays.empty()) return messages::kNoSource.message;
        if (schemas.size() < arrays.size()) return messages::kSchemaPerArray.message;
        if (steps < 2) return messages::kNoBound.message;
        if (arrays.size() - 1 < steps) return messages::kConditionPerStep.message;
        if (source.schemaAddress == 0) return messages::kSchemaAddress.message;
        if (source.schema.format == nullptr) return messages::kNullFormat.message;
        // a released schema's format string was freed with it: nothing may read it
        if (source.schema.release == nullptr) return messages::kSchemaReleased.message;
        if (source.formatCharacter() != 'L') return messages::kSourceFormat.message;
        std::string import = importRefusal(source);
        if (!import.empty()) return import;
        // every condition array is imported before any position is looked at
        for (std::size_t i = 1; i < n; ++i) {
            const Records& condition = *records[i];
            import = importRefusal(condition);
            if (!import.empty()) return import;
            if (condition.formatCharacter() != 'L') return messages::kConditionFormat.message;
        }
        // only the lists the search reads must stay inside the source
        for (std::size_t i = 1; i <= steps; ++i) {
            const Records& condition = *records[i];
            for (std::int64_t j = 0; j < condition.array.length; ++j) {
                std::uint64_t position;
                std::memcpy(&position, condition.data.get() + 8 * j, 8);
                if (position >= static_cast<std::uint64_t>(source.array.length)) {
                    return messages::kConditionPositions.message;
                }
            }
        }
        return "";
    }();

    std::vector<Positions> columns;
    expectRefusal(outcomeOf([&] { columns = cep.do_arrow_batch(arrays, schemas); }), refusal);
    for (const auto& r : records) expect(r->unchanged(), "the search changed its records");
    if (!refusal.empty()) return;

    std::vector<List> conditions;
    for (std::size_t i = 1; i < n; ++i) {
        List list(static_cast<std::size_t>(records[i]->array.length));
        std::memcpy(list.data(), records[i]->data.get(), 8 * list.size());
        conditions.push_back(std::move(list));
    }
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(source.array.length));
    std::memcpy(keys.data(), source.data.get(), 8 * keys.size());
    const std::vector<Tuple> expected = modelSearch(bounds, keys.data(), conditions);
    expect(columns.size() == steps, "wrong number of columns");
    for (std::size_t k = 0; k < steps; ++k) {
        expect(columns[k].size() == expected.size(), "wrong number of tuples");
        for (std::size_t t = 0; t < expected.size(); ++t) {
            expect(columns[k][t] == expected[t][k], "a tuple differs from the model");
        }
    }
}

}  // namespace
}  // namespace vadar::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // add_arrow writes two lines per call; they carry nothing the harness checks.
    std::cout.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadar::fuzzing;
    Input in(data, size);
    switch (in.byte() % 4) {
        case 0: importAndDigest(in); break;
        case 1: bankAddArrow(in); break;
        case 2: bankBatch(in); break;
        default: cepBatch(in); break;
    }
    return 0;
}
