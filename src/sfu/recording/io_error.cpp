#include "sfu/recording/io_error.h"

#include "common/os_error.h"

namespace vorn::sfu {

std::string IoError::display() const {
  switch (kind_) {
    case Kind::NulInPath: return "file name contained an unexpected NUL byte";
    case Kind::WriteZero: return "failed to write whole buffer";
    case Kind::Os: break;
  }
  return common::os_error_text(os_error_);
}

}  // namespace vorn::sfu
