// The bodies of the commands that follow a send: retries of failed ones, stopping one, editing
// a sent message.
#include "bridge/bind_bridge.hpp"
#include "bridge/retry.hpp"
#include "commands/records.hpp"

namespace orv {

namespace {

Result<Json> nothing(Status s) {
  if (!s) return std::move(s).take_error();
  return Json(nullptr);
}

}  // namespace

void bind_bridge_followups(BodyTable& t) {
  t["list_failed_turn_ids"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    auto ids = list_failed_turn_ids(app.database_path, a.text("threadId"));
    if (!ids) return std::move(ids).take_error();
    return Json(*ids);
  };
  t["validate_retry_turn"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    auto r = validate_retry_turn(app.database_path, a.text("threadId"), a.text("turnId"));
    if (!r) return std::move(r).take_error();
    return retry_turn_json(*r);
  };
  t["supersede_retry_turn"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    return nothing(supersede_retry_turn(app.database_path, a.text("originalTurnId"),
                                        a.text("replacementTurnId")));
  };
}

}  // namespace orv
