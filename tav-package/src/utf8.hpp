// Strict UTF-8 validation of package texts (declared in the public header).
#pragma once

#include "tav_package/utf8.hpp"
