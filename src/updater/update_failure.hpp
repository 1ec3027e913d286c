#pragma once

#include <string>

#include "error.hpp"

namespace sorvanel::updater {

// A failed self-update. The description starts with its kind ("ReleaseError: ", ...), so
// that the one line the user sees says what kind of thing went wrong.
class UpdateFailure : public Error {
 public:
  enum class Kind {
    Update,   // declined, an unsupported asset, a signature that does not verify
    Release,  // release data: malformed, none at all, no asset for this platform
    Network,  // the code host answered with a status other than success
    Io,       // file operations
    Json,     // a release list that is not JSON
    SemVer,   // a version that is not a semantic version
    Http,     // the HTTP transport: no connection, time-out, an answer too large
  };

  UpdateFailure(Kind kind, const std::string& detail)
      : Error(kind_word(kind) + ": " + detail), kind_(kind) {}
  Kind kind() const { return kind_; }

  static std::string kind_word(Kind kind) {
    switch (kind) {
      case Kind::Update:
        return "UpdateError";
      case Kind::Release:
        return "ReleaseError";
      case Kind::Network:
        return "NetworkError";
      case Kind::Io:
        return "IoError";
      case Kind::Json:
        return "JsonError";
      case Kind::SemVer:
        return "SemVerError";
      case Kind::Http:
        return "HttpError";
    }
    return "Error";
  }

 private:
  Kind kind_;
};

}  // namespace sorvanel::updater
