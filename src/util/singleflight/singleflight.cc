/*
 * Turns the exception being handled into a shared PanicError, whose text is joined once at
 * construction so that what() can return a stable pointer.
 */
#include "util/singleflight/singleflight.h"

#include <typeinfo>

namespace hollin::singleflight {

PanicError::PanicError(std::string v, std::string st)
    : value(std::move(v)), stack(std::move(st)), text(value + "\n\n" + stack) {}

namespace detail {

std::shared_ptr<const PanicError> newPanicError() {
  std::string value;
  try {
    // Rethrows the current exception so the handlers can sort it by type; PanicError comes before
    // std::exception, its base, which would otherwise catch it.
    throw;
  } catch (const PanicError& p) {
    // A nested call's failure travels on as it is.
    return std::make_shared<const PanicError>(p);
  } catch (const std::exception& e) {
    value = e.what();
  } catch (const std::string& s) {
    value = s;
  } catch (const char* s) {
    value = s != nullptr ? s : "(null)";
  } catch (...) {
    value = "unknown exception";
  }
  return std::make_shared<const PanicError>(std::move(value), CurrentStack());
}

}  // namespace detail

}  // namespace hollin::singleflight
