// Precompiled for every test suite: the library headers and GoogleTest.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib.h"
