// runAnalysis, one measurement on the process-wide work areas, is declared
// with the rest of the process-wide layer.
#pragma once

#include "analysis/ombrel_util.h"
