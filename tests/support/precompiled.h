// The headers nearly every test, test tool and benchmark reads, parsed once per build tree instead of once per
// program: the client and server headers pull in the records of every component.
#pragma once

#include <gtest/gtest.h>

#include "Kez_Client.h"
#include "Kez_Server.h"
