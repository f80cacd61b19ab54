// Signing in, and the scripts' tokens:
//
//   POST   /api/session           {"password"}: a session cookie (anyone may try)
//   GET    /api/session           {"operator", "local", "password_set"}
//   DELETE /api/session           signs out
//   PUT    /api/session/password  {"password"}: sets it, from this machine only
//   DELETE /api/session/password  removes it, from this machine only
//   GET    /api/tokens            id, name, created, last used
//   POST   /api/tokens            {"name"}: {"id", "name", "token"}, the token shown once
//   DELETE /api/tokens/{id}        revokes it at once
//
// The rules themselves (who is the operator, the hashes, the failure limit) are Access's.
#pragma once

#include "api/access.hpp"
#include "api/env.hpp"
#include "api/router.hpp"

namespace corvane::api {

class SessionAPI {
 public:
  SessionAPI(const Env& env, Access& access) : env_(env), access_(access) {}

  void Routes(Router& r);

 private:
  HttpResponse signIn(const HttpRequest& r, const Params& p);
  HttpResponse getSession(const HttpRequest& r, const Params& p);
  HttpResponse signOut(const HttpRequest& r, const Params& p);
  HttpResponse setPassword(const HttpRequest& r, const Params& p);
  HttpResponse removePassword(const HttpRequest& r, const Params& p);
  HttpResponse listTokens(const HttpRequest& r, const Params& p);
  HttpResponse createToken(const HttpRequest& r, const Params& p);
  HttpResponse revokeToken(const HttpRequest& r, const Params& p);

  const Env& env_;
  Access& access_;
};

}  // namespace corvane::api
