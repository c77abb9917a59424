#include "bridge/bind_bridge.hpp"

#include "bridge/user_turn.hpp"
#include "core/local_store.hpp"

namespace orv {

void bind_bridge(BodyTable& t) {
  t["append_provider_user_turn"] = [](App& app, const CallOrigin&, const Args& a) -> Result<Json> {
    const auto& input = a.record<ProviderUserTurnInput>("input");
    // Refused before anything is opened.
    if (auto c = check_provider_user_turn(input); !c) return std::move(c).take_error();
    auto db = open_store(app.database_path);
    if (!db) return db_fail(db.error());
    auto turn = append_provider_user_turn(*db, input);
    if (!turn) return std::move(turn).take_error();
    return result_form(*turn);
  };

  bind_bridge_followups(t);
}

}  // namespace orv
