#pragma once

#include "framework/dispatch.hpp"
#include "output/state.hpp"

namespace tavro {

/// The record as the pages get it: its 21 members in declared order; reals that are not
/// finite go out as null.
fw::ordered_json output_stats_json(const OutputStats& s);

}  // namespace tavro
