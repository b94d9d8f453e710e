// A fresh base directory for one test, named by TK_VESK_HOME while it lives.
#pragma once

#include "tools/testkit/scratch.h"

namespace vesk::testing {

class TempHome : public testkit::ScratchHome {
public:
    TempHome() : ScratchHome("vesk-core") {}
};

}  // namespace vesk::testing
