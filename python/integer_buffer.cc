// The buffer path of the integer-sequence conversion: which formats are read, and the
// copy of the items, strides and byte order included.
#include "python/integer_buffer.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "python/buffer_exporters.h"
#include "python/py_buffer.h"

namespace tarnwell::py {
namespace {

struct ItemKind {
  bool is_signed;
  Py_ssize_t size;  // 1, 2, 4 or 8
  bool swapped;     // stored in the byte order opposite to this machine's
};

// The item size of an integer code letter in the struct module's sense: the C type's size
// with native sizes, the fixed standard size otherwise. 'n', 'N' and 'P' have no standard
// size; an exporter that gives them a byte order all the same (ctypes exports '<P') can
// only mean the native one. 0 for anything that is not an integer code.
Py_ssize_t integer_code_size(char code, bool native_sizes) {
  switch (code) {
    case 'b': case 'B': return 1;
    case 'h': case 'H': return native_sizes ? sizeof(short) : 2;
    case 'i': case 'I': return native_sizes ? sizeof(int) : 4;
    case 'l': case 'L': return native_sizes ? sizeof(long) : 4;
    case 'q': case 'Q': return native_sizes ? sizeof(long long) : 8;
    case 'n': case 'N': return sizeof(Py_ssize_t);
    case 'P': return sizeof(void*);
    default: return 0;
  }
}

// The kind of item a format describes, when it is a single integer code, with or without a
// byte-order or size prefix, whose size agrees with the exporter's itemsize; nullopt for
// everything else (floats, bools, objects, structures, repeat counts).
std::optional<ItemKind> integer_item_kind(const char* format, Py_ssize_t itemsize) {
  if (format == nullptr) return std::nullopt;
  bool native_sizes = true;
  std::endian order = std::endian::native;
  switch (format[0]) {
    case '@':
      ++format;
      break;
    case '=':
      native_sizes = false;
      ++format;
      break;
    case '<':
      native_sizes = false;
      order = std::endian::little;
      ++format;
      break;
    case '>':
    case '!':
      native_sizes = false;
      order = std::endian::big;
      ++format;
      break;
    default:
      break;
  }
  if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
  const Py_ssize_t size = integer_code_size(format[0], native_sizes);
  if (size != itemsize) return std::nullopt;
  if (size != 1 && size != 2 && size != 4 && size != 8) return std::nullopt;
  return ItemKind{format[0] >= 'a' && format[0] <= 'z', size,
                  size > 1 && order != std::endian::native};
}

// Whether a memoryview's own iteration unpacks items of `format`: one native code, '@'
// allowed before it; half floats ('e') from Python 3.12 on. It refuses every other format
// with NotImplementedError, so a memoryview is read here, or refused here, whenever its
// format is one of those.
bool memoryview_unpacks(const char* format) {
  if (format == nullptr) return true;  // unsigned bytes
  if (format[0] == '@') ++format;
  if (format[0] == '\0' || format[1] != '\0') return false;
  if (format[0] == 'e') return Py_Version >= 0x030C0000;
  return std::strchr("cbBhHiIlLqQnNPfd?", format[0]) != nullptr;
}

template <typename Integer>
Integer byte_swapped(Integer value) {
  using Unsigned = std::make_unsigned_t<Integer>;
  auto bits = static_cast<Unsigned>(value);
  if constexpr (sizeof bits == 2) bits = __builtin_bswap16(bits);
  if constexpr (sizeof bits == 4) bits = __builtin_bswap32(bits);
  if constexpr (sizeof bits == 8) bits = __builtin_bswap64(bits);
  return static_cast<Integer>(bits);
}

// Item i of a buffer whose items lie `stride` bytes apart (a stride may be negative, or 0
// for a broadcast array), in this machine's byte order.
template <typename Source, bool kSwapped>
Source load_item(const char* first, Py_ssize_t i, Py_ssize_t stride) {
  Source item;
  std::memcpy(&item, first + i * stride, sizeof item);
  if constexpr (kSwapped) item = byte_swapped(item);
  return item;
}

// Copies `count` items of type Source into `target`, and tells whether every one is a
// valid Target. The check is accumulated rather than returned early so that the
// contiguous loop vectorises; a failed copy is thrown away.
template <typename Source, typename Target, bool kSwapped, bool kContiguous>
bool copy_items(const char* first, Py_ssize_t count, Py_ssize_t stride, Target* target) {
  const Py_ssize_t step = kContiguous ? static_cast<Py_ssize_t>(sizeof(Source)) : stride;
  bool all_in_range = true;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const Source item = load_item<Source, kSwapped>(first, i, step);
    all_in_range &= std::in_range<Target>(item);
    target[i] = static_cast<Target>(item);
  }
  return all_in_range;
}

template <typename Source, typename Target, bool kSwapped>
bool copy_items(const char* first, Py_ssize_t count, Py_ssize_t stride, Target* target) {
  if (stride == static_cast<Py_ssize_t>(sizeof(Source))) {
    return copy_items<Source, Target, kSwapped, true>(first, count, stride, target);
  }
  return copy_items<Source, Target, kSwapped, false>(first, count, stride, target);
}

// Where a buffer's items lie: `rows` runs of `columns` items, run r starting
// r × row_stride bytes after `first`, its items column_stride bytes apart (a stride may
// be negative, or 0 for a broadcast array). A one-dimensional buffer is one run.
struct ItemGrid {
  const char* first;
  Py_ssize_t rows;
  Py_ssize_t columns;
  Py_ssize_t row_stride;
  Py_ssize_t column_stride;

  const char* row(Py_ssize_t r) const { return first + r * row_stride; }
};

// Copies every item of `grid`, row after row, into `target`; whether each is a Target.
template <typename Source, typename Target, bool kSwapped>
bool copy_grid(const ItemGrid& grid, Target* target) {
  bool all_in_range = true;
  for (Py_ssize_t r = 0; r < grid.rows; ++r) {
    all_in_range &= copy_items<Source, Target, kSwapped>(grid.row(r), grid.columns,
                                                         grid.column_stride,
                                                         target + r * grid.columns);
  }
  return all_in_range;
}

// The first item, row after row, that is no valid Target, as an int (null with
// MemoryError set when the int cannot be made). Called only once a copy has found one.
template <typename Source, typename Target, bool kSwapped>
PyRef first_bad_item(const ItemGrid& grid) {
  for (Py_ssize_t r = 0; r < grid.rows; ++r) {
    for (Py_ssize_t i = 0; i < grid.columns; ++i) {
      const Source item = load_item<Source, kSwapped>(grid.row(r), i, grid.column_stride);
      if (std::in_range<Target>(item)) continue;
      if constexpr (std::is_signed_v<Source>) return PyRef::steal(PyLong_FromLongLong(item));
      return PyRef::steal(PyLong_FromUnsignedLongLong(item));
    }
  }
  throw std::logic_error("integer buffer: no item out of range where the copy found one");
}

// Calls visit(std::type_identity<Source>{}, std::bool_constant<kSwapped>{}) for the C++
// type and byte order of `kind`'s items, and returns what it returns.
template <typename Visit>
auto visit_item_type(ItemKind kind, Visit&& visit) {
  const auto in_order = [&](auto source) {
    return kind.swapped ? visit(source, std::true_type{}) : visit(source, std::false_type{});
  };
  switch (kind.size) {
    case 1:
      return kind.is_signed ? in_order(std::type_identity<std::int8_t>{})
                            : in_order(std::type_identity<std::uint8_t>{});
    case 2:
      return kind.is_signed ? in_order(std::type_identity<std::int16_t>{})
                            : in_order(std::type_identity<std::uint16_t>{});
    case 4:
      return kind.is_signed ? in_order(std::type_identity<std::int32_t>{})
                            : in_order(std::type_identity<std::uint32_t>{});
    case 8:
      return kind.is_signed ? in_order(std::type_identity<std::int64_t>{})
                            : in_order(std::type_identity<std::uint64_t>{});
    default:
      throw std::logic_error("integer buffer: item size other than 1, 2, 4 or 8");
  }
}

BufferReading not_read() { return {BufferReading::Outcome::kNotRead, PyRef()}; }

// A memoryview neither its iteration nor this reader can take: the TypeError an element
// of the wrong kind gives, where iterating it would raise NotImplementedError.
BufferReading refuse_memoryview_format(const char* format) {
  PyErr_Format(PyExc_TypeError, "a memoryview of format '%s' cannot be taken as a sequence of "
               "integers", format);
  return {BufferReading::Outcome::kFailed, PyRef()};
}

// Copies the items of `grid`, of kind `kind`, into *out (resized to hold them), or finds
// the first that is no Target.
template <typename Target>
BufferReading copy_grid_of(ItemKind kind, const ItemGrid& grid, std::vector<Target>* out) {
  // The counts are the exporter's word: a broadcast array holds one item and claims any
  // length. A vector longer than the allocator can describe is a request too large to
  // hold, refused as memory is refused, not a broken invariant (resize's length_error).
  std::size_t count;
  if (__builtin_mul_overflow(static_cast<std::size_t>(grid.rows),
                             static_cast<std::size_t>(grid.columns), &count) ||
      count > out->max_size()) {
    PyErr_NoMemory();
    return {BufferReading::Outcome::kFailed, PyRef()};
  }
  out->resize(count);
  const bool copied = visit_item_type(kind, [&](auto source, auto swapped) {
    using Source = typename decltype(source)::type;
    return copy_grid<Source, Target, decltype(swapped)::value>(grid, out->data());
  });
  if (copied) return {BufferReading::Outcome::kCopied, PyRef()};

  out->clear();
  PyRef bad_item = visit_item_type(kind, [&](auto source, auto swapped) {
    using Source = typename decltype(source)::type;
    return first_bad_item<Source, Target, decltype(swapped)::value>(grid);
  });
  if (!bad_item) return {BufferReading::Outcome::kFailed, PyRef()};
  return {BufferReading::Outcome::kBadItem, std::move(bad_item)};
}

// A buffer of two or more dimensions, of any exporter: iterating it gives no integers
// (numpy's rows, a memoryview's NotImplementedError, a ctypes array's inner arrays).
BufferReading refuse_dimensions(int ndim) {
  PyErr_Format(PyExc_TypeError, "a buffer of %d dimensions cannot be taken as a sequence of "
               "integers (one dimension)", ndim);
  return {BufferReading::Outcome::kFailed, PyRef()};
}

template <typename Target>
BufferReading read_items(PyObject* object, std::vector<Target>* out) {
  out->clear();
  // Objects without a buffer, lists and ranges above all, pay for nothing more.
  if (!PyObject_CheckBuffer(object)) return not_read();
  const BufferExporter exporter = buffer_exporter_of(object);
  // Every exporter is asked, for its dimensions; the least demanding request, so that
  // no exporter refuses it for its layout (suboffsets are refused below).
  const HeldBuffer buffer(object, PyBUF_FULL_RO);
  if (!buffer.held()) {
    PyErr_Clear();  // the element path meets the same object and raises its own error
    return not_read();
  }
  const Py_buffer& view = buffer.view();
  if (view.ndim >= 2) return refuse_dimensions(view.ndim);
  if (exporter == BufferExporter::kOther) return not_read();
  if (view.ndim != 1 || view.shape == nullptr || view.suboffsets != nullptr) return not_read();
  const std::optional<ItemKind> kind = integer_item_kind(view.format, view.itemsize);
  if (!kind) {
    if (exporter == BufferExporter::kMemoryView && !memoryview_unpacks(view.format)) {
      return refuse_memoryview_format(view.format);
    }
    return not_read();
  }

  const Py_ssize_t count = view.shape[0];
  const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
  return copy_grid_of(*kind, {static_cast<const char*>(view.buf), 1, count, 0, stride}, out);
}

}  // namespace

BufferReading read_integer_buffer(PyObject* object, std::vector<std::uint64_t>* out) {
  return read_items(object, out);
}

BufferReading read_integer_buffer(PyObject* object, std::vector<std::uint32_t>* out) {
  return read_items(object, out);
}

BufferReading read_integer_matrix(PyObject* object, IntegerMatrix* out) {
  out->items.clear();
  out->rows = out->columns = 0;
  if (!PyObject_CheckBuffer(object)) return not_read();
  const HeldBuffer buffer(object, PyBUF_RECORDS_RO);
  if (!buffer.held()) {
    PyErr_Clear();  // the sequence path meets the same object and raises its own error
    return not_read();
  }
  const Py_buffer& view = buffer.view();
  if (view.ndim < 2 || view.suboffsets != nullptr) return not_read();
  if (view.ndim > 2) {
    PyErr_Format(PyExc_TypeError, "a buffer of %d dimensions cannot be taken as sequences of "
                 "integers (one or two dimensions)", view.ndim);
    return {BufferReading::Outcome::kFailed, PyRef()};
  }
  const std::optional<ItemKind> kind = integer_item_kind(view.format, view.itemsize);
  if (!kind) {
    PyErr_Format(PyExc_TypeError, "a buffer of format '%s' cannot be taken as sequences of "
                 "integers", view.format != nullptr ? view.format : "B");
    return {BufferReading::Outcome::kFailed, PyRef()};
  }
  // PyBUF_RECORDS_RO asks for strides, so an exporter that gives two dimensions gives them.
  const ItemGrid grid{static_cast<const char*>(view.buf), view.shape[0], view.shape[1],
                      view.strides[0], view.strides[1]};
  BufferReading reading = copy_grid_of(*kind, grid, &out->items);
  if (reading.outcome == BufferReading::Outcome::kCopied) {
    out->rows = static_cast<std::size_t>(grid.rows);
    out->columns = static_cast<std::size_t>(grid.columns);
  }
  return reading;
}

}  // namespace tarnwell::py
