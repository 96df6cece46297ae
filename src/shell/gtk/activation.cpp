#include "shell/gtk/activation.h"

#include <utility>

namespace lirra::shell::gtk {
namespace {

// Set only on the main thread, for the length of one handler, as GTK's current event is.
const Activation* current = nullptr;

}  // namespace

const Activation* current_activation() { return current; }

ActivationScope::ActivationScope(Activation activation)
    : activation_(std::move(activation)), outer_(current) {
  current = &activation_;
}

ActivationScope::~ActivationScope() { current = outer_; }

}  // namespace lirra::shell::gtk
