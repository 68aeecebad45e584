#pragma once
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

// The card's end of the serial line: the master side of a pseudo-terminal,
// with the slave's path published as a symbolic link. Unplugging closes the
// master, so whoever holds the slave sees a hang-up, as with a USB adapter
// pulled out; plugging in again makes a new pseudo-terminal.
class PtyLine {
public:
    // An empty link publishes nothing (the slave path is still known). With a
    // group, each pseudo-terminal belongs to it with mode 660, so that a
    // service of another user in that group can open it.
    PtyLine(std::string link, unsigned baud, std::optional<gid_t> group = std::nullopt);
    ~PtyLine();
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    void Plug();  // throws std::runtime_error
    void Unplug();
    bool Plugged() const { return master_ >= 0; }

    // Empties what was sent to the program and not read before it closed the
    // line: a real port's last close drops its input, a pseudo-terminal keeps
    // it for the next opener. Gives how many bytes that was.
    std::size_t DropUnread();

    int Master() const { return master_; }
    const std::string& SlavePath() const { return slave_; }
    const std::string& Link() const { return link_; }

private:
    void PublishLink();
    void RemoveLink();

    std::string link_;
    unsigned baud_;
    std::optional<gid_t> group_;
    int master_ = -1;
    std::string slave_;
};
