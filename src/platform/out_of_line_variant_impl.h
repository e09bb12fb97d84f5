// The members of OutOfLineVariant, for the one file that instantiates them
// for a variant (see out_of_line_variant.h).
#pragma once

#include "platform/out_of_line_variant.h"

namespace dz {

template <class V>
OutOfLineVariant<V>::OutOfLineVariant() = default;
template <class V>
OutOfLineVariant<V>::OutOfLineVariant(const OutOfLineVariant& other) = default;
template <class V>
OutOfLineVariant<V>::OutOfLineVariant(OutOfLineVariant&& other) noexcept = default;
template <class V>
OutOfLineVariant<V>& OutOfLineVariant<V>::operator=(const OutOfLineVariant& other) = default;
template <class V>
OutOfLineVariant<V>& OutOfLineVariant<V>::operator=(OutOfLineVariant&& other) noexcept = default;
template <class V>
OutOfLineVariant<V>::~OutOfLineVariant() = default;

}  // namespace dz
