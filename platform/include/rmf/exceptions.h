// Exceptions of the resource-manager framework and the one mapping from any caught exception
// to an error record. Every class derives from std::exception and answers what(); copies are
// cheap and never throw (the texts and records are shared between copies).
//
//   std::exception
//     ostrel_base::CException        an error code and a text
//       ostrel_base::CErrorException a cu_error_t record (registry and framework failures)
//       ostrel_base::CNoMemory       memory could not be allocated
//       ostrel_rmf::RMOperError      an operation failed: function, source position, text
//       ostrel_rmf::RMNoTrace        the trace component could not be made
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "cu/cu.h"

namespace ostrel_base {

class CException : public std::exception {
  public:
    CException(int errorCode, std::string text);
    ~CException() override;

    const char* what() const noexcept override;
    int getErrorCode() const noexcept { return code_; }

  private:
    int code_;
    std::shared_ptr<const std::string> text_;
};

// Carries an error record. The exception owns its record; getError() lends it for the life of
// the exception (copy it with cu_dup_error_1 to keep it). The error code is the record's id;
// what() is the record's formatted message.
class CErrorException : public CException {
  public:
    // Takes ownership of err (NULL is allowed: an exception without a record).
    explicit CErrorException(cu_error_t* err);
    // Keeps a copy of err; the caller keeps its own record.
    static CErrorException copyOf(const cu_error_t* err);

    const cu_error_t* getError() const noexcept { return err_.get(); }

  private:
    explicit CErrorException(std::shared_ptr<cu_error_t> err);

    std::shared_ptr<cu_error_t> err_;
};

class CNoMemory : public CException {
  public:
    CNoMemory();
};

}  // namespace ostrel_base

namespace ostrel_rmf {

// An operation failed. what() reads "<function>: <text>"; the source position is kept for the
// trace. The last argument is the error code (0 when there is none).
class RMOperError : public ostrel_base::CException {
  public:
    RMOperError(const char* function, int line, const char* file, const char* text,
                int errorCode = 0);

    const char* getFunction() const noexcept { return function_->c_str(); }
    const char* getFile() const noexcept { return file_->c_str(); }
    int getLine() const noexcept { return line_; }

  private:
    std::shared_ptr<const std::string> function_;
    std::shared_ptr<const std::string> file_;
    int line_;
};

// The daemon's trace component could not be made.
class RMNoTrace : public ostrel_base::CException {
  public:
    RMNoTrace();
};

// A new caller-owned error record for a caught exception (release with cu_rel_error_1):
// - CErrorException: a copy of its record (an exception without a record maps as below);
// - any other CException: error id = its code when not 0, else 65537, with its text;
// - any other std::exception: error id 65537 with what().
// Never NULL unless memory runs out.
cu_error_t* RMMapExceptionToError(const std::exception& e);

}  // namespace ostrel_rmf
