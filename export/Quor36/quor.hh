// Umbrella header: the whole class interface of Quor36.
#pragma once

#include <Quor36/quor_error.hh>
#include <Quor36/quor_serial_parallel.hh>
#include <Quor36/quor_typedef.hh>
#include <Quor36/quor_version.hh>
