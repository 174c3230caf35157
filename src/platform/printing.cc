// How failed tests show the command channel's values.
#include <ostream>

#include "platform/ipc_protocol.h"

namespace mirtel::platform {

void PrintTo(Admission::Verdict verdict, std::ostream* os) {
  switch (verdict) {
    case Admission::Verdict::pass: *os << "pass"; return;
    case Admission::Verdict::refuse: *os << "refuse"; return;
    case Admission::Verdict::silence: *os << "silence"; return;
  }
  *os << "verdict " << static_cast<int>(verdict);
}

}  // namespace mirtel::platform
