#include "PollLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "comms/Thread.h"

TPollLoop::TPollLoop() {
    FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    // The descriptor, not the loop: the serial component may still call a
    // hook it took just before the loop unhooked it.
    SetMainThreadWakeUp([Fd = FWakeFd] {
        const uint64_t One = 1;
        (void)!::write(Fd, &One, sizeof One);
    });
    SetThreadExceptionHook([this](std::exception_ptr E) {
        if (OnThreadException) OnThreadException(E);
    });
}

TPollLoop::~TPollLoop() {
    SetThreadExceptionHook(nullptr);
    SetMainThreadWakeUp(nullptr);
    ::close(FWakeFd);
}

void TPollLoop::Wake() {
    const uint64_t One = 1;
    (void)!::write(FWakeFd, &One, sizeof One);
}

int TPollLoop::Watch(int Fd, short Events, std::function<void(short Revents)> Ready) {
    const int Id = FNextId++;
    FWatches.emplace(Id, TWatch{Fd, Events, std::make_shared<std::function<void(short)>>(std::move(Ready))});
    return Id;
}

void TPollLoop::SetEvents(int Id, short Events) {
    if (auto It = FWatches.find(Id); It != FWatches.end()) It->second.Events = Events;
}

void TPollLoop::Unwatch(int Id) { FWatches.erase(Id); }

int TPollLoop::At(Clock::time_point When, std::function<void()> Due) {
    const int Id = FNextId++;
    FTimers.emplace(Id, std::make_pair(When, std::move(Due)));
    FTimerOrder.emplace(When, Id);
    return Id;
}

void TPollLoop::Cancel(int Id) {
    const auto It = FTimers.find(Id);
    if (It == FTimers.end()) return;
    FTimerOrder.erase({It->second.first, Id});
    FTimers.erase(It);
}

void TPollLoop::Post(std::function<void()> Call) {
    {
        std::lock_guard Lock(FPostMutex);
        FPosted.push_back(std::move(Call));
    }
    Wake();
}

void TPollLoop::AfterTurn(std::function<void()> Call) { FAfterTurn.push_back(std::move(Call)); }

void TPollLoop::Stop() {
    FStop = true;
    Wake();
}

void TPollLoop::Run() {
    while (!FStop) Turn();
    FStop = false;
}

void TPollLoop::Turn(std::optional<Clock::time_point> Deadline) {
    if (!FTimerOrder.empty() && (!Deadline || FTimerOrder.begin()->first < *Deadline))
        Deadline = FTimerOrder.begin()->first;
    timespec Timeout{};
    const bool Waits = FAfterTurn.empty();
    if (Deadline && Waits) {
        const auto Left = std::chrono::ceil<std::chrono::microseconds>(*Deadline - Clock::now()).count();
        if (Left > 0) {
            Timeout.tv_sec = time_t(Left / 1000000);
            Timeout.tv_nsec = long(Left % 1000000) * 1000;
        }
    }
    // The ids with the descriptors: a watch removed by an earlier callback
    // of this turn is skipped, one added is not in it.
    std::vector<pollfd> Fds{{FWakeFd, POLLIN, 0}};
    std::vector<int> Ids;
    Fds.reserve(FWatches.size() + 1);
    Ids.reserve(FWatches.size());
    for (const auto& [Id, W] : FWatches) {
        Fds.push_back({W.Fd, W.Events, 0});
        Ids.push_back(Id);
    }
    const int Ready = ::ppoll(Fds.data(), Fds.size(), Deadline || !Waits ? &Timeout : nullptr, nullptr);
    if (Ready < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        return;
    }
    // Hand-overs first: what a port received before a descriptor became
    // ready is seen before it.
    if (Fds[0].revents) RunWakeUps();
    for (size_t I = 0; I < Ids.size(); ++I) {
        if (!Fds[I + 1].revents) continue;
        const auto It = FWatches.find(Ids[I]);
        if (It == FWatches.end()) continue;
        // Held here: the callback may unwatch itself.
        const auto Callback = It->second.Ready;
        (*Callback)(Fds[I + 1].revents);
    }
    RunTimers();
    RunAfterTurn();
}

void TPollLoop::RunWakeUps() {
    uint64_t Count;
    (void)!::read(FWakeFd, &Count, sizeof Count);
    try {
        CheckSynchronize();
    } catch (...) {
        Wake();  // the posted calls below are still owed a turn
        throw;
    }
    std::vector<std::function<void()>> Calls;
    {
        std::lock_guard Lock(FPostMutex);
        Calls.swap(FPosted);
    }
    for (size_t I = 0; I < Calls.size(); ++I) {
        try {
            Calls[I]();
        } catch (...) {
            // The calls not run yet stay first in line.
            std::lock_guard Lock(FPostMutex);
            FPosted.insert(FPosted.begin(), std::make_move_iterator(Calls.begin() + long(I) + 1),
                           std::make_move_iterator(Calls.end()));
            if (!FPosted.empty()) Wake();
            throw;
        }
    }
}

void TPollLoop::RunTimers() {
    // Those due now, taken before any runs: one a callback adds waits for the
    // next turn even when it is due already.
    const auto Now = Clock::now();
    std::vector<int> Due;
    for (const auto& [When, Id] : FTimerOrder) {
        if (When > Now) break;
        Due.push_back(Id);
    }
    for (const int Id : Due) {
        const auto It = FTimers.find(Id);
        if (It == FTimers.end()) continue;  // cancelled by an earlier one
        auto Call = std::move(It->second.second);
        FTimerOrder.erase({It->second.first, Id});
        FTimers.erase(It);
        Call();
    }
}

void TPollLoop::RunAfterTurn() {
    while (!FAfterTurn.empty()) {
        std::vector<std::function<void()>> Calls;
        Calls.swap(FAfterTurn);
        for (size_t I = 0; I < Calls.size(); ++I) {
            try {
                Calls[I]();
            } catch (...) {
                FAfterTurn.insert(FAfterTurn.begin(), std::make_move_iterator(Calls.begin() + long(I) + 1),
                                  std::make_move_iterator(Calls.end()));
                throw;
            }
        }
    }
}
