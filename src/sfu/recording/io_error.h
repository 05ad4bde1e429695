#pragma once
// The errors of the recording files: an operating-system error, or one of two conditions
// that the system never reports by an error number.
#include <string>

namespace vorn::sfu {

class IoError {
 public:
  enum class Kind { Os, NulInPath, WriteZero };

  static IoError from_errno(int error_number) { return IoError(Kind::Os, error_number); }
  static IoError nul_in_path() { return IoError(Kind::NulInPath, 0); }
  static IoError write_zero() { return IoError(Kind::WriteZero, 0); }

  Kind kind() const { return kind_; }
  // The error number; 0 unless kind() is Os.
  int os_error() const { return os_error_; }

  // "<C library text> (os error <n>)", "file name contained an unexpected NUL byte" or
  // "failed to write whole buffer".
  std::string display() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int os_error) : kind_(kind), os_error_(os_error) {}

  Kind kind_;
  int os_error_;
};

}  // namespace vorn::sfu
