/*
 * Builds one card's JSON object from its state, each relay an object in an array that keeps the
 * card's own relay order.
 */
#include "CardJson.h"

using nlohmann::json;

json CardJson(const TCardState& Card) {
    json Relays = json::array();
    for (const TRelayState& R : Card.Relays) Relays.push_back({{"n", R.N}, {"caption", R.Caption}, {"on", R.On}});
    return {{"id", Card.Id},
            {"port", Card.Port},
            {"device", Card.Device},
            {"available", Card.Available},
            {"relays", std::move(Relays)}};
}
