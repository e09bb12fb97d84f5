// OutOfLineVariant: a std::variant of many types whose copies, moves and
// destruction are compiled in one file.
//
// Copying or moving a std::variant instantiates, for each of its N types,
// a chain of up to N constructors of the library's internal union: some
// five thousand functions for the 48 control messages. Every file that
// copies or moves such a variant would compile them again. Here those
// members are only declared; the file that owns the variant includes
// out_of_line_variant_impl.h and instantiates them once:
//
//   template struct dz::OutOfLineVariant<ControlMessageVariant>;
//
// Everything else is the variant's own: std::get, std::get_if,
// std::holds_alternative, std::visit and the comparisons work on it as on
// the std::variant it derives from (std::variant_size and
// std::variant_alternative take `::Variant`).
#pragma once

namespace dz {

template <class V>
struct OutOfLineVariant : V {
  using Variant = V;
  using V::V;
  using V::operator=;

  OutOfLineVariant();
  OutOfLineVariant(const OutOfLineVariant& other);
  OutOfLineVariant(OutOfLineVariant&& other) noexcept;
  OutOfLineVariant& operator=(const OutOfLineVariant& other);
  OutOfLineVariant& operator=(OutOfLineVariant&& other) noexcept;
  ~OutOfLineVariant();
};

}  // namespace dz
