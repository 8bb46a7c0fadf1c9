// Moved to tests/support/.
#pragma once
#include "tests/support/daemon_fixture.h"
