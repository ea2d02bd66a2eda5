#include "types/views/views.h"

#include <string>

namespace hollin::views {

const Error& ErrAlreadyInitialized() {
  static const Error& err = *new Error(NewError("already initialized"));
  return err;
}

namespace detail {

void IndexOutOfRange(size_t i, size_t len) {
  Fatal(Sprintf("views: index %d out of range [0:%d]", i, len));
}

void NoElementFunction() { Fatal("views: MapFn without an element function"); }

void InvalidView(const std::string& type) {
  Fatal("views: field accessor called on an invalid view of " + type);
}

}  // namespace detail
}  // namespace hollin::views
