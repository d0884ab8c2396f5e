"""The (condition, message) pairs that the kernels write when they refuse input, and the format
of their two report lines, shared by the test files that expect them. The texts are written out
here rather than read from src/messages.h, so that a reworded kernel message fails the tests."""

import re

# Import of an array and its schema.
SCHEMA_ZERO = ("arrowSchemaPtr != 0", "arrowSchema address must not be zero.")
ARRAY_ZERO = ("arrowArrayPtr != 0", "arrowArray address must not be zero.")
SCHEMA_RELEASED = ("arrowSchema->release != nullptr", "arrowSchema was released.")
ARRAY_RELEASED = ("arrowArray->release != nullptr", "arrowArray was released.")
OFFSET = ("arrowArray->offset == 0", "Offsets are not supported during arrow conversion yet.")
LENGTH = ("arrowArray->length > 0", "Array length needs to be non-negative.")
NULL_FORMAT = ("format != nullptr", "format must not be null")
NULLS = ("arrowArray->null_count == 0", "kov kernels cannot handle nulls yet.")
BUFFERS = ("arrowArray->n_buffers == 2", "Primitive types expect two buffers as input.")
NO_TABLE = ("arrowArray->buffers != nullptr", "Primitive arrays need a buffers table.")
NO_DATA = ("arrowArray->buffers[1] != nullptr", "Primitive arrays need a data buffer.")
UNSUPPORTED = ("type != nullptr", "Unsupported Arrow format: a primitive numeric type is expected.")

# The digest and the bank.
BOOLEAN = ("view != nullptr",
           "Boolean arrays cannot be added to a digest; a numeric type is expected.")
QUANTILE_WALK = ("ci< td.size()", "tdigest fail")
LISTS_DIFFER = ("arrowArrayPtrs.size() == arrowSchemaPtrs.size()",
                "arrowArrayPtrs and arrowSchemaPtrs must be the same size")
BANK_DIFFERS = ("arrowArrayPtrs.size() == tdigests_.size()",
                "arrowArrayPtrs and tdigests_ must be the same size")
INDEX = ("index < tdigests_.size()", "index is out of range for the digest bank.")
COUNT = ("count <= 2147483647", "The number of digests must be between 0 and 2147483647.")

# The event tuple search.
NO_SOURCE = ("arrowArrayPtrs.size() > 0", "A source array address is required.")
SCHEMAS_SHORT = ("arrowSchemaPtrs.size() >= arrowArrayPtrs.size()",
                 "Every array address needs a schema address.")
NO_BOUND = ("tuple_size_ >= 2", "The pattern needs at least one bound.")
TOO_FEW_CONDITIONS = ("arrowArrayPtrs.size() - 1 >= tuple_size_",
                      "Every step of the pattern needs a condition array.")
SOURCE_FORMAT = ("format[0] == 'L'", "format must be uint64_t")
CONDITION_FORMAT = ("conditionFormat[0] == 'L'", "condition arrays must be uint64_t")
POSITIONS = ("conditions[i][j] < source length",
             "condition positions must be below the length of the source array")


def report(condition, message):
    """The two lines a failed check writes to stderr."""
    return f"Assertion failed: {condition}\nError message: {message}\n"


def report_pattern(message):
    """A regular expression for one report with `message` and whichever condition, for the
    callers that know the refusal only by the message the exception carries."""
    return f"Assertion failed: [^\n]+\nError message: {re.escape(message)}\n"
