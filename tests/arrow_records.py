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
