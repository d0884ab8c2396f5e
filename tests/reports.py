"""The (condition, message) pairs that the kernels write when they refuse input, shared by the
test files that expect them."""

SCHEMA_RELEASED = ("arrowSchema->release != nullptr", "arrowSchema was released.")
ARRAY_RELEASED = ("arrowArray->release != nullptr", "arrowArray was released.")
OFFSET = ("arrowArray->offset == 0", "Offsets are not supported during arrow conversion yet.")
LENGTH = ("arrowArray->length > 0", "Array length needs to be non-negative.")
NULL_FORMAT = ("format != nullptr", "format must not be null")
NULLS = ("arrowArray->null_count == 0", "kov kernels cannot handle nulls yet.")
BUFFERS = ("arrowArray->n_buffers == 2", "Primitive types expect two buffers as input.")
UNSUPPORTED = ("type != nullptr", "Unsupported Arrow format: a primitive numeric type is expected.")
BOOLEAN = ("view != nullptr",
           "Boolean arrays cannot be added to a digest; a numeric type is expected.")
SOURCE_FORMAT = ("format[0] == 'L'", "format must be uint64_t")
CONDITION_FORMAT = ("conditionFormat[0] == 'L'", "condition arrays must be uint64_t")
