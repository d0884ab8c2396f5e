"""Arrow C Data Interface records for the tests: pyarrow arrays exported by address, and the
record layouts for building records by hand that pyarrow would never export."""

import ctypes

import pyarrow as pa
from vadar_arrow._arrow import _ArrowArray, _ArrowSchema, _Release

# The record layouts are the companion's own, so that tests and package read records alike.
ArrowArray = _ArrowArray
ArrowSchema = _ArrowSchema
RELEASE_ARRAY = RELEASE_SCHEMA = _Release


class Exported:
    """A pyarrow array exported into records that this object owns. The records are released
    through their own callbacks when the object goes away, unless a kernel released them."""

    def __init__(self, array):
        self.array_record = ArrowArray()
        self.schema_record = ArrowSchema()
        array._export_to_c(self.array_ptr, self.schema_ptr)

    @property
    def array_ptr(self):
        return ctypes.addressof(self.array_record)

    @property
    def schema_ptr(self):
        return ctypes.addressof(self.schema_record)

    @property
    def ptrs(self):
        return self.array_ptr, self.schema_ptr

    def is_live(self):
        return bool(self.array_record.release) and bool(self.schema_record.release)

    def import_back(self):
        """Imports the records into pyarrow, which takes them over (they read released after)."""
        return pa.Array._import_from_c(self.array_ptr, self.schema_ptr)

    def release(self):
        if self.array_record.release:
            RELEASE_ARRAY(self.array_record.release)(self.array_ptr)
        if self.schema_record.release:
            RELEASE_SCHEMA(self.schema_record.release)(self.schema_ptr)

    def __del__(self):
        self.release()


def export(values, type=None):
    """Exports a list, NumPy array or pyarrow array into a fresh pair of records."""
    array = values if isinstance(values, pa.Array) else pa.array(values, type=type)
    return Exported(array)


_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def moved_records(exportable):
    """Moves the records of an object with ``__arrow_c_array__`` into a fresh ArrowArray and
    ArrowSchema of ours, as a consumer takes them over: the capsules are left holding released
    records, and whoever holds the new ones must release them through their callbacks."""
    schema_capsule, array_capsule = exportable.__arrow_c_array__()
    records = []
    for capsule, name, layout in ((array_capsule, b"arrow_array", ArrowArray),
                                  (schema_capsule, b"arrow_schema", ArrowSchema)):
        source = layout.from_address(_capsule_pointer(capsule, name))
        record = layout()
        ctypes.memmove(ctypes.addressof(record), ctypes.addressof(source), ctypes.sizeof(layout))
        source.release = None
        records.append(record)
    return tuple(records)
