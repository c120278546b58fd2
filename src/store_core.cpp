// The parts of the store's bookkeeping that are not templates.
#include "store_core.h"

namespace corvane {

const char* state_text(ValidationState s) noexcept {
  switch (s) {
    case ValidationState::Valid:
      return "valid";
    case ValidationState::Invalid:
      return "invalid";
    default:
      return "permanently invalid";
  }
}

template class BasicStoreCore<NoPayload>;

}  // namespace corvane
