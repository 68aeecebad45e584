#include "CommandWait.h"

#include <future>
#include <memory>

#include "CardService.h"

std::chrono::milliseconds LongestOutcome(const TCardCommand& Command) {
    // The writes (the way there and back, the commands ahead) end by their
    // time-out of 2.5 s; a stop ends within its own bound.
    constexpr std::chrono::seconds Writes{20};
    const auto Pulse = Command.Kind == TCardCommand::TKind::Pulse ? Command.Length : std::chrono::milliseconds{0};
    return Pulse + TCardService::LongestWait + Writes;
}

TCommandResult RunCommand(TCardHub& Hub, const std::string& CardId, const TCardCommand& Command) {
    // Shared: the outcome may still come after the wait gave up.
    auto Result = std::make_shared<std::promise<TCommandResult>>();
    auto Outcome = Result->get_future();
    Hub.Submit(CardId, Command, [Result](const TCommandResult& R) { Result->set_value(R); });
    const auto Bound = LongestOutcome(Command);
    if (Outcome.wait_for(Bound) != std::future_status::ready)
        return {504, "no outcome from the card within " + std::to_string(Bound.count() / 1000) + " s"};
    return Outcome.get();
}
