"""The module as Python sees it: its contents, the rendered signatures, how arguments are
converted (and refused) on the way in, and the class defaults."""

import copy
import decimal
import fractions
import math
import pickle

import numpy as np
import pytest

import vadar
from arrow_records import export

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1


class OnlyIndex:
    """An integer-like object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class OnlyFloat:
    def __float__(self):
        return 2.25


class BadLength:
    def __len__(self):
        raise ZeroDivisionError("length unreadable")

    def __getitem__(self, index):
        return 1


class BadItem:
    def __len__(self):
        return 2

    def __getitem__(self, index):
        raise KeyError("item unreadable")


# ---------------------------------------------------------------------------------------------
# Contents and signatures


def test_module_holds_the_three_classes_in_registration_order():
    assert vadar.__doc__ is None
    names = [name for name in vars(vadar) if not (name.startswith("__") and name.endswith("__"))]
    assert names == ["TDigest", "NTDigest", "CEP"]
    for name in names:
        cls = getattr(vadar, name)
        assert isinstance(cls, type)
        assert cls.__module__ == "vadar"
        assert cls.__qualname__ == name
        assert cls.__doc__ is None


@pytest.mark.parametrize(
    "cls, methods",
    [
        (vadar.TDigest, ["add", "add_arrow", "quantile"]),
        (vadar.NTDigest, ["add_arrow", "batch_add_arrow", "quantile"]),
        (vadar.CEP, ["do_arrow_batch"]),
    ],
    ids=["TDigest", "NTDigest", "CEP"],
)
def test_class_methods_in_registration_order(cls, methods):
    assert "__init__" in vars(cls)
    assert [name for name in vars(cls) if not name.startswith("_")] == methods


SIGNATURES = [
    (vadar.TDigest, "__init__", "__init__(self: vadar.TDigest, arg0: int, arg1: int) -> None"),
    (vadar.TDigest, "add", "add(self: vadar.TDigest, arg0: float) -> None"),
    (vadar.TDigest, "add_arrow", "add_arrow(self: vadar.TDigest, arg0: int, arg1: int) -> None"),
    (vadar.TDigest, "quantile", "quantile(self: vadar.TDigest, arg0: float) -> float"),
    (
        vadar.NTDigest,
        "__init__",
        "__init__(self: vadar.NTDigest, arg0: int, arg1: int, arg2: int) -> None",
    ),
    (
        vadar.NTDigest,
        "add_arrow",
        "add_arrow(self: vadar.NTDigest, arg0: int, arg1: int, arg2: int) -> None",
    ),
    (
        vadar.NTDigest,
        "batch_add_arrow",
        "batch_add_arrow(self: vadar.NTDigest, arg0: List[int], arg1: List[int]) -> None",
    ),
    (vadar.NTDigest, "quantile", "quantile(self: vadar.NTDigest, arg0: int, arg1: float) -> float"),
    (vadar.CEP, "__init__", "__init__(self: vadar.CEP, arg0: List[int]) -> None"),
    (
        vadar.CEP,
        "do_arrow_batch",
        "do_arrow_batch(self: vadar.CEP, arg0: List[int], arg1: List[int])"
        " -> numpy.ndarray[numpy.uint64]",
    ),
]


@pytest.mark.parametrize(
    "cls, method, signature",
    SIGNATURES,
    ids=[f"{cls.__name__}.{method}" for cls, method, _ in SIGNATURES],
)
def test_method_doc_is_its_signature(cls, method, signature):
    # one overload and no docstring: the signature line is all there is
    assert getattr(cls, method).__doc__.splitlines() == [signature]


# ---------------------------------------------------------------------------------------------
# Refused arguments: every one raises the binding layer's TypeError before native code runs


def _digest():
    return vadar.TDigest(100, 10)


def _bank():
    return vadar.NTDigest(1, 100, 10)


def _u32_refused():
    # (id, value) refused wherever an unsigned 32-bit integer is expected
    return [
        ("negative", -1),
        ("2**32", 2**32),
        ("float", 100.0),
        ("integral float", 1.0),
        ("numpy float64", np.float64(100.0)),
        ("numpy negative int", np.int64(-1)),
        ("str", "100"),
        ("bytes", b"100"),
        ("None", None),
        ("complex", 1j),
        ("list", [100]),
    ]


def _u64_refused():
    return [
        ("negative", -1),
        ("2**64", 2**64),
        ("float", 1.0),
        ("numpy float64", np.float64(1.0)),
        ("str", "1"),
        ("None", None),
    ]


def _double_refused():
    return [
        ("int too large", 2**1024),
        ("str", "1.5"),
        ("bytes", b"1.5"),
        ("None", None),
        ("complex", 1 + 0j),
        ("list", [1.5]),
    ]


def _list_refused():
    return [
        ("str", "12"),
        ("bytes", b"12"),
        ("int", 5),
        ("None", None),
        ("set", {1, 2}),
        ("dict", {1: 2}),
        ("negative element", [1, -2]),
        ("float element", [1, 2.0]),
        ("None element", [1, None]),
        ("str element", [1, "2"]),
        ("float array", np.array([1.0, 2.0])),
    ]


def _refused_calls():
    calls = []
    for name, bad in _u32_refused():
        calls.append((f"TDigest delta {name}", lambda bad=bad: vadar.TDigest(bad, 10)))
        calls.append((f"TDigest buffer_size {name}", lambda bad=bad: vadar.TDigest(100, bad)))
        calls.append((f"NTDigest delta {name}", lambda bad=bad: vadar.NTDigest(1, bad, 10)))
        calls.append((f"NTDigest buffer_size {name}", lambda bad=bad: vadar.NTDigest(1, 100, bad)))
        calls.append(
            (f"NTDigest.quantile index {name}", lambda bad=bad: _bank().quantile(bad, 0.5))
        )
        calls.append(
            (f"NTDigest.add_arrow index {name}", lambda bad=bad: _bank().add_arrow(bad, 0, 0))
        )
    for name, bad in [
        ("2**31", 2**31),
        ("below -2**31", -(2**31) - 1),
        ("float", 2.0),
        ("numpy float64", np.float64(2.0)),
        ("str", "2"),
        ("None", None),
    ]:
        calls.append((f"NTDigest count {name}", lambda bad=bad: vadar.NTDigest(bad, 100, 10)))
    # NumPy floating scalars are refused like float, also those that are no float subclass
    for name, bad in [("numpy float32", np.float32(2.0))]:
        calls.append((f"TDigest delta {name}", lambda bad=bad: vadar.TDigest(bad, 10)))
        calls.append((f"NTDigest count {name}", lambda bad=bad: vadar.NTDigest(bad, 100, 10)))
        calls.append((f"CEP element {name}", lambda bad=bad: vadar.CEP([1, bad])))
    for name, bad in _u64_refused():
        calls.append(
            (f"TDigest.add_arrow array {name}", lambda bad=bad: _digest().add_arrow(bad, 0))
        )
        calls.append(
            (f"TDigest.add_arrow schema {name}", lambda bad=bad: _digest().add_arrow(0, bad))
        )
        calls.append(
            (f"NTDigest.add_arrow array {name}", lambda bad=bad: _bank().add_arrow(0, bad, 0))
        )
        calls.append(
            (f"NTDigest.add_arrow schema {name}", lambda bad=bad: _bank().add_arrow(0, 0, bad))
        )
        calls.append(
            (
                f"NTDigest.batch_add_arrow element {name}",
                lambda bad=bad: _bank().batch_add_arrow([bad], [0]),
            )
        )
        calls.append(
            (
                f"CEP.do_arrow_batch element {name}",
                lambda bad=bad: vadar.CEP([1]).do_arrow_batch([0, 0], [0, bad]),
            )
        )
    for name, bad in _double_refused():
        calls.append((f"TDigest.add {name}", lambda bad=bad: _digest().add(bad)))
        calls.append((f"TDigest.quantile {name}", lambda bad=bad: _digest().quantile(bad)))
        calls.append((f"NTDigest.quantile q {name}", lambda bad=bad: _bank().quantile(0, bad)))
    for name, bad in _list_refused() + [("element above 2**32-1", [U32_MAX + 1])]:
        calls.append((f"CEP {name}", lambda bad=bad: vadar.CEP(bad)))
    for name, bad in _list_refused() + [("element above 2**64-1", [U64_MAX + 1])]:
        calls.append(
            (f"NTDigest.batch_add_arrow {name}", lambda bad=bad: _bank().batch_add_arrow(bad, [0]))
        )
        calls.append(
            (f"CEP.do_arrow_batch {name}", lambda bad=bad: vadar.CEP([1]).do_arrow_batch([0], bad))
        )
    calls += [
        ("keyword TDigest", lambda: vadar.TDigest(delta=100, buffer_size=10)),
        ("keyword TDigest arg1", lambda: vadar.TDigest(100, arg1=10)),
        ("keyword add", lambda: _digest().add(arg0=1.0)),
        ("keyword add value", lambda: _digest().add(value=1.0)),
        ("keyword quantile", lambda: _digest().quantile(q=0.5)),
        ("keyword add_arrow", lambda: _digest().add_arrow(arg0=0, arg1=0)),
        ("keyword NTDigest", lambda: vadar.NTDigest(1, 100, buffer_size=10)),
        ("keyword NTDigest.quantile", lambda: _bank().quantile(0, arg1=0.5)),
        ("keyword NTDigest.add_arrow", lambda: _bank().add_arrow(0, 0, arg2=0)),
        ("keyword batch_add_arrow", lambda: _bank().batch_add_arrow(arg0=[0], arg1=[0])),
        ("keyword CEP", lambda: vadar.CEP(arg0=[1])),
        ("keyword do_arrow_batch", lambda: vadar.CEP([1]).do_arrow_batch([0], arg1=[0])),
        ("too few TDigest", lambda: vadar.TDigest(100)),
        ("too many TDigest", lambda: vadar.TDigest(100, 10, 1)),
        ("too few add", lambda: _digest().add()),
        ("too many add", lambda: _digest().add(1.0, 2.0)),
        ("too few quantile", lambda: _digest().quantile()),
        ("too few CEP", lambda: vadar.CEP()),
        ("too many NTDigest.quantile", lambda: _bank().quantile(0, 0.5, 0.5)),
        ("self of another class", lambda: vadar.TDigest.add(_bank(), 1.0)),
        ("self not an instance", lambda: vadar.TDigest.quantile(object(), 0.5)),
        ("self is the class", lambda: vadar.CEP.do_arrow_batch(vadar.CEP, [0], [0])),
    ]
    return calls


REFUSED = _refused_calls()


@pytest.mark.parametrize("call", [c for _, c in REFUSED], ids=[i for i, _ in REFUSED])
def test_refused_argument_raises_type_error(call, capfd):
    with pytest.raises(TypeError):
        call()
    # refused before any kernel ran: no report on standard error, nothing on standard output
    assert capfd.readouterr() == ("", "")


def test_type_error_names_method_signature_and_arguments():
    with pytest.raises(TypeError) as raised:
        _digest().add("x")
    message = str(raised.value)
    assert message.startswith("add(): incompatible function arguments.")
    assert "1. (self: vadar.TDigest, arg0: float) -> None" in message
    assert "Invoked with: vadar.TDigest(delta=100, buffer_size=10, count=0), 'x'" in message
    assert message.endswith(", 'x'")


def test_type_error_of_constructor_lists_its_signature():
    with pytest.raises(TypeError) as raised:
        vadar.TDigest(-1, 500)
    message = str(raised.value)
    assert message.startswith("__init__(): incompatible constructor arguments.")
    assert "1. vadar.TDigest(arg0: int, arg1: int)" in message
    assert message.endswith("Invoked with: -1, 500")


def test_refused_argument_leaves_the_digest_unchanged():
    digest = vadar.TDigest(100, 2)
    for value in (1.0, 2.0, 3.0, 4.0):
        digest.add(value)
    for bad in ("5", None, 2**1024):
        with pytest.raises(TypeError):
            digest.add(bad)
    assert [digest.quantile(q) for q in (0.0, 0.3, 0.5, 1.0)] == [1.0, 2.0, 2.5, 4.0]


@pytest.mark.parametrize(
    "sequence, error",
    [(BadLength(), ZeroDivisionError), (BadItem(), KeyError)],
    ids=["length", "item"],
)
def test_unreadable_sequence_raises_its_own_error(sequence, error):
    with pytest.raises(error):
        vadar.CEP(sequence)


# ---------------------------------------------------------------------------------------------
# Accepted arguments and how they are converted


def bank_size(bank):
    """The number of digests in a small bank, found by asking past the end."""
    size = 0
    while True:
        try:
            bank.quantile(size, 0.5)
        except IndexError:
            return size
        size += 1


@pytest.mark.parametrize(
    "count, size",
    [
        (2, 2),
        (True, 1),
        (False, 0),
        (np.int8(3), 3),
        (np.uint64(2), 2),
        (OnlyIndex(2), 2),
        (decimal.Decimal("2.9"), 2),
        (decimal.Decimal("-0.5"), 0),
        (fractions.Fraction(7, 2), 3),
    ],
    ids=["int", "True", "False", "numpy int8", "numpy uint64", "__index__", "Decimal",
         "Decimal towards zero", "Fraction"],
)
def test_integer_argument_conversions(count, size):
    assert bank_size(vadar.NTDigest(count, 100, 10)) == size


@pytest.mark.parametrize(
    "index, inside",
    [
        (True, True),
        (np.uint8(2), True),
        (OnlyIndex(2), True),
        (decimal.Decimal("2.99"), True),
        (decimal.Decimal("3.01"), False),
        (3, False),
        (U32_MAX, False),
    ],
    ids=["True", "numpy uint8", "__index__", "Decimal 2.99", "Decimal 3.01", "3", "2**32-1"],
)
def test_index_conversion(index, inside):
    bank = vadar.NTDigest(3, 100, 10)
    if inside:
        assert math.isnan(bank.quantile(index, 0.5))
    else:
        with pytest.raises(IndexError):
            bank.quantile(index, 0.5)


@pytest.mark.parametrize(
    "delta, buffer_size",
    [
        (100, 500),
        (True, 500),
        (np.uint32(100), np.int64(500)),
        (decimal.Decimal("100.9"), decimal.Decimal("0.5")),
        (OnlyIndex(100), OnlyIndex(0)),
        (0, 0),
    ],
    ids=["int", "True", "numpy ints", "Decimal", "__index__", "zeros"],
)
def test_digest_constructor_accepts_integers(delta, buffer_size):
    digest = vadar.TDigest(delta, buffer_size)
    digest.add(1.5)
    assert digest.quantile(0.5) == 1.5


def test_largest_unsigned_32_bit_value_is_accepted():
    # a bank of no digests allocates nothing, whatever delta and buffer_size say
    assert bank_size(vadar.NTDigest(0, U32_MAX, U32_MAX)) == 0


def test_negative_count_passes_the_binding_layer():
    # the count is signed on the way in; the bank itself refuses it
    with pytest.raises((ValueError, MemoryError)):
        vadar.NTDigest(-3, 100, 500)
    with pytest.raises((ValueError, MemoryError)):
        vadar.NTDigest(-(2**31), 100, 500)


@pytest.mark.parametrize(
    "call",
    [
        lambda: _digest().add_arrow(U64_MAX, 0),
        lambda: _digest().add_arrow(0, U64_MAX),
        lambda: _digest().add_arrow(np.uint64(U64_MAX), False),
        lambda: _bank().add_arrow(0, U64_MAX, 0),
        lambda: _bank().batch_add_arrow([U64_MAX], [0]),
        lambda: _bank().batch_add_arrow(np.array([U64_MAX], dtype=np.uint64), (0,)),
        lambda: vadar.CEP([1]).do_arrow_batch([U64_MAX] * 3, [0] * 3),
    ],
    ids=["TDigest array", "TDigest schema", "numpy uint64", "NTDigest", "batch list",
         "batch numpy array", "CEP"],
)
def test_largest_address_passes_conversion(call, capfd):
    # the zero address beside it is refused by the module before anything is read
    with pytest.raises(ValueError, match="address must not be zero"):
        call()
    assert capfd.readouterr().err.startswith("Assertion failed: ")


@pytest.mark.parametrize(
    "value, stored",
    [
        (3, 3.0),
        (True, 1.0),
        (2**53 + 1, 2.0**53),
        (np.float32(0.5), 0.5),
        (np.int64(7), 7.0),
        (decimal.Decimal("2.5"), 2.5),
        (fractions.Fraction(1, 4), 0.25),
        (OnlyIndex(5), 5.0),
        (OnlyFloat(), 2.25),
        (-0.0, -0.0),
    ],
    ids=["int", "True", "int rounded", "numpy float32", "numpy int64", "Decimal", "Fraction",
         "__index__", "__float__", "negative zero"],
)
def test_double_argument_conversions(value, stored):
    digest = vadar.TDigest(100, 10)
    digest.add(value)
    result = digest.quantile(0.5)
    assert type(result) is float
    assert math.copysign(1.0, result) == math.copysign(1.0, stored)
    assert result == stored


@pytest.mark.parametrize(
    "q", [1, True, decimal.Decimal("1"), np.float32(1.0), OnlyIndex(1)],
    ids=["int", "True", "Decimal", "numpy float32", "__index__"],
)
def test_quantile_argument_conversions(q):
    digest = vadar.TDigest(100, 10)
    for value in (1.0, 2.0, 3.0):
        digest.add(value)
    assert digest.quantile(q) == 3.0


@pytest.fixture
def cep_arrays():
    """A source array 0..9 and three condition arrays with six known tuples for bounds 2, 3."""
    records = [export(np.arange(10, dtype=np.uint64))] + [
        export(np.array(positions, dtype=np.uint64))
        for positions in ([1, 4], [2, 3, 5, 6], [4, 5, 9])
    ]
    return records


CEP_TUPLES = [[1, 1, 1, 1, 4, 4], [2, 2, 3, 3, 5, 6], [4, 5, 4, 5, 5, 9]]


@pytest.mark.parametrize(
    "bounds",
    [
        [2, 3],
        (2, 3),
        range(2, 4),
        np.array([2, 3], dtype=np.uint32),
        [np.uint8(2), decimal.Decimal("3.7")],
        [OnlyIndex(2), OnlyIndex(3)],
    ],
    ids=["list", "tuple", "range", "numpy array", "numpy and Decimal elements", "__index__"],
)
def test_bound_sequences_are_equivalent(bounds, cep_arrays):
    arrays = [record.array_ptr for record in cep_arrays]
    schemas = [record.schema_ptr for record in cep_arrays]
    assert vadar.CEP(bounds).do_arrow_batch(arrays, schemas).tolist() == CEP_TUPLES


@pytest.mark.parametrize(
    "as_sequence",
    [list, tuple, lambda xs: np.array(xs, dtype=np.uint64), lambda xs: [np.uint64(x) for x in xs]],
    ids=["list", "tuple", "numpy array", "numpy elements"],
)
def test_address_sequences_are_equivalent(as_sequence, cep_arrays):
    arrays = as_sequence([record.array_ptr for record in cep_arrays])
    schemas = as_sequence([record.schema_ptr for record in cep_arrays])
    assert vadar.CEP([2, 3]).do_arrow_batch(arrays, schemas).tolist() == CEP_TUPLES


def test_largest_bound_is_accepted():
    vadar.CEP([U32_MAX, 0])


# ---------------------------------------------------------------------------------------------
# Class defaults


@pytest.mark.parametrize(
    "make",
    [lambda: vadar.TDigest(100, 10), lambda: vadar.NTDigest(1, 100, 10), lambda: vadar.CEP([1])],
    ids=["TDigest", "NTDigest", "CEP"],
)
def test_instances_have_no_dict_and_copy_through_their_state(make):
    instance = make()
    assert not hasattr(instance, "__dict__")
    with pytest.raises(AttributeError):
        instance.extra = 1
    # copies are new objects of the same class (what they hold: tests/test_travel.py)
    for duplicate in (copy.copy, copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))):
        twin = duplicate(instance)
        assert type(twin) is type(instance) and twin is not instance
        assert repr(twin) == repr(instance)
    with pytest.raises(TypeError):
        instance < make()  # noqa: B015 - the comparison itself is what raises
    assert instance == instance
    assert instance != make()


def test_classes_can_be_subclassed():
    class NamedDigest(vadar.TDigest):
        def __init__(self, name):
            super().__init__(100, 4)
            self.name = name

    digest = NamedDigest("latency")
    for value in (1.0, 2.0, 3.0, 4.0):
        digest.add(value)
    assert digest.name == "latency"
    assert isinstance(digest, vadar.TDigest)
    assert digest.quantile(0.5) == 2.5
    # the inherited methods still check their first argument
    assert vadar.TDigest.quantile(digest, 0.5) == 2.5
    with pytest.raises(TypeError):
        NamedDigest.quantile(vadar.CEP([1]), 0.5)


@pytest.mark.parametrize(
    "cls", [vadar.TDigest, vadar.NTDigest, vadar.CEP], ids=["TDigest", "NTDigest", "CEP"]
)
def test_subclass_that_skips_init_is_refused(cls):
    class Forgetful(cls):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__"):
        Forgetful()
