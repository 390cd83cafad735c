// The buffer path of the integer-sequence conversion: which formats are read, and the
// copy of the items, strides included.
#include "python/integer_buffer.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "python/buffer_exporters.h"
#include "python/py_buffer.h"

namespace tarnwell::py {
namespace {

struct ItemKind {
  bool is_signed;
  Py_ssize_t size;
};

// The item size of an integer code letter in the struct module's sense: the C type's size
// in native mode, the fixed standard size otherwise (where 'n' and 'N' do not exist).
// 0 for anything that is not an integer code.
Py_ssize_t integer_code_size(char code, bool native_sizes) {
  switch (code) {
    case 'b': case 'B': return 1;
    case 'h': case 'H': return native_sizes ? sizeof(short) : 2;
    case 'i': case 'I': return native_sizes ? sizeof(int) : 4;
    case 'l': case 'L': return native_sizes ? sizeof(long) : 4;
    case 'q': case 'Q': return native_sizes ? sizeof(long long) : 8;
    case 'n': case 'N': return native_sizes ? sizeof(Py_ssize_t) : 0;
    default: return 0;
  }
}

// The kind of item a format describes, when it is a single integer code in this machine's
// byte order whose size agrees with the exporter's itemsize; nullopt for everything else
// (floats, bools, objects, structures, repeat counts, the other byte order). A memoryview
// iterates only formats without a byte-order prefix (or with '@'), and refuses the others
// with NotImplementedError, so for it only those are read here.
std::optional<ItemKind> integer_item_kind(const char* format, Py_ssize_t itemsize,
                                          BufferExporter exporter) {
  if (format == nullptr) return std::nullopt;
  bool native_sizes = true;
  switch (format[0]) {
    case '@':
      ++format;
      break;
    case '=':
    case '<':
    case '>':
    case '!': {
      if (exporter == BufferExporter::kMemoryView) return std::nullopt;
      const bool little = format[0] == '<';
      const bool big = format[0] == '>' || format[0] == '!';
      if ((little && std::endian::native != std::endian::little) ||
          (big && std::endian::native != std::endian::big)) {
        return std::nullopt;
      }
      native_sizes = false;
      ++format;
      break;
    }
    default:
      break;
  }
  if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
  const Py_ssize_t size = integer_code_size(format[0], native_sizes);
  if (size == 0 || size != itemsize) return std::nullopt;
  return ItemKind{format[0] >= 'a' && format[0] <= 'z', size};
}

// Copies `count` items of type Source, `stride` bytes apart, into `target`, and tells
// whether every one is a valid Target. The check is accumulated rather than returned
// early so that the contiguous loop vectorises; a failed copy is thrown away.
template <typename Source, typename Target, bool kContiguous>
bool copy_items(const char* first, Py_ssize_t count, Py_ssize_t stride, Target* target) {
  const Py_ssize_t step = kContiguous ? static_cast<Py_ssize_t>(sizeof(Source)) : stride;
  bool all_in_range = true;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Source item;
    std::memcpy(&item, first + i * step, sizeof item);
    all_in_range &= std::in_range<Target>(item);
    target[i] = static_cast<Target>(item);
  }
  return all_in_range;
}

template <typename Source, typename Target>
bool copy_items(const char* first, Py_ssize_t count, Py_ssize_t stride, Target* target) {
  if (stride == static_cast<Py_ssize_t>(sizeof(Source))) {
    return copy_items<Source, Target, true>(first, count, stride, target);
  }
  return copy_items<Source, Target, false>(first, count, stride, target);
}

template <typename Target>
bool copy_kind(ItemKind kind, const char* first, Py_ssize_t count, Py_ssize_t stride,
               Target* target) {
  switch (kind.size) {
    case 1:
      return kind.is_signed ? copy_items<std::int8_t>(first, count, stride, target)
                            : copy_items<std::uint8_t>(first, count, stride, target);
    case 2:
      return kind.is_signed ? copy_items<std::int16_t>(first, count, stride, target)
                            : copy_items<std::uint16_t>(first, count, stride, target);
    case 4:
      return kind.is_signed ? copy_items<std::int32_t>(first, count, stride, target)
                            : copy_items<std::uint32_t>(first, count, stride, target);
    case 8:
      return kind.is_signed ? copy_items<std::int64_t>(first, count, stride, target)
                            : copy_items<std::uint64_t>(first, count, stride, target);
    default:
      return false;
  }
}

template <typename Target>
bool read_items(PyObject* object, std::vector<Target>* out) {
  out->clear();
  const BufferExporter exporter = buffer_exporter_of(object);
  if (exporter == BufferExporter::kOther) return false;
  // Strides and format, but no suboffsets: an exporter that needs them refuses.
  const HeldBuffer buffer(object, PyBUF_RECORDS_RO);
  if (!buffer.held()) {
    PyErr_Clear();  // the element path meets the same object and raises its own error
    return false;
  }
  const Py_buffer& view = buffer.view();
  if (view.ndim != 1 || view.shape == nullptr || view.suboffsets != nullptr) return false;
  const std::optional<ItemKind> kind = integer_item_kind(view.format, view.itemsize, exporter);
  if (!kind) return false;

  const Py_ssize_t count = view.shape[0];
  const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
  // The count is the exporter's word: a broadcast array holds one item and claims any
  // length. A vector longer than the allocator can describe is a request too large to
  // hold, like any other refused one, not a broken invariant (length_error).
  if (static_cast<std::size_t>(count) > out->max_size()) throw std::bad_alloc();
  out->resize(static_cast<std::size_t>(count));
  if (!copy_kind(*kind, static_cast<const char*>(view.buf), count, stride, out->data())) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace

bool read_integer_buffer(PyObject* object, std::vector<std::uint64_t>* out) {
  return read_items(object, out);
}

bool read_integer_buffer(PyObject* object, std::vector<std::uint32_t>* out) {
  return read_items(object, out);
}

}  // namespace tarnwell::py
