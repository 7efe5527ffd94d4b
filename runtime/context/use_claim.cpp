/*
 * Turns a refused claim into a RuntimeError, its text chosen by whether the holder is exclusive at
 * that moment.
 */
#include "runtime/context/use_claim.h"

#include <string>

#include "runtime/context/embedding_messages.h"

namespace velmor::embedding {

void raise_claim_conflict(const UseClaim& holder) {
  const std::string text(holder.exclusive() ? msg::kAlreadyMutablyBorrowed : msg::kAlreadyBorrowed);
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
}

}  // namespace velmor::embedding
