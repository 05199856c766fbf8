// Umbrella header: the whole class interface of Quor36.
#pragma once

#include <Quor36/quor_call.hh>
#include <Quor36/quor_callback.hh>
#include <Quor36/quor_command.hh>
#include <Quor36/quor_datagram.hh>
#include <Quor36/quor_error.hh>
#include <Quor36/quor_event.hh>
#include <Quor36/quor_history.hh>
#include <Quor36/quor_information.hh>
#include <Quor36/quor_library.hh>
#include <Quor36/quor_proxy.hh>
#include <Quor36/quor_serial_parallel.hh>
#include <Quor36/quor_signal.hh>
#include <Quor36/quor_signalback.hh>
#include <Quor36/quor_stub.hh>
#include <Quor36/quor_typedef.hh>
#include <Quor36/quor_utility.hh>
#include <Quor36/quor_version.hh>
