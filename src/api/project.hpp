// Project files: a show's groups and every fixture they use or the fleet holds, carried
// from one manager to another. GET /api/project/export downloads the current project,
// POST /api/project/import opens one (its groups replace the current ones; fixtures not
// here are added as expected devices or placeholders), POST /api/project/new starts an
// empty one. The project's name is "project.name" in the database's meta table.
//
// Opening a project checks the whole file first and then changes the database in one
// transaction, so a refused file leaves the current project as it was. The import takes
// bodies up to kProjectBody: whatever this manager exports it can open again.
#pragma once

#include "api/env.hpp"
#include "api/router.hpp"

namespace corvane::api {

class PatchAPI;

inline constexpr size_t kProjectBody = 32 << 20;

class ProjectAPI {
 public:
  ProjectAPI(const Env& env, PatchAPI& patch) : env_(env), patch_(patch) {}

  void Routes(Router& r);

 private:
  Task<HttpResponse> exportProject(const HttpRequest& r, const Params& p);
  HttpResponse importProject(const HttpRequest& r, const Params& p);
  HttpResponse newProject(const HttpRequest& r, const Params& p);

  const Env& env_;
  PatchAPI& patch_;
};

}  // namespace corvane::api
