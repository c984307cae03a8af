// tav.Application and the records it shows: the package as Python sees it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "tav_package/application.hpp"

namespace tav_python {

// An immutable, shared package: runtimes and sessions keep it alive while
// they use it, and the record views below keep it alive too.
struct ApplicationHandle {
  std::shared_ptr<const tav_package::Application> app;
};

void register_application(pybind11::module_& module);

}  // namespace tav_python
