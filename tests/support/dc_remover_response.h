// The DC remover's analytic frequency response (evaluated in double
// precision from its single-precision coefficients): the oracle for what the
// analysis measures through it.
#pragma once

#include "analysis/dc_remover.h"

namespace ombrel::test {

using ombrel::dcRemoverGain;

}  // namespace ombrel::test
