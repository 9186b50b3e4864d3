// quorld's version, from the build.
#pragma once

#ifndef QUORLD_VERSION_MAJOR
#define QUORLD_VERSION_MAJOR 0
#define QUORLD_VERSION_MINOR 0
#define QUORLD_VERSION_PATCH 0
#define QUORLD_VERSION_TEXT "0.0.0"
#endif
