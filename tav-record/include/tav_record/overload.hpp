// One visitor made of several lambdas, for std::visit over event variants.
#pragma once

namespace tav_record {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace tav_record
