// The utility kit, all of it.
#pragma once

#include "nonshared_pipe.hh"
#include "vd_assert.hh"
#include "vd_clock.hh"
#include "vd_event.hh"
#include "vd_inet.hh"
#include "vd_ini.hh"
#include "vd_thread.hh"
