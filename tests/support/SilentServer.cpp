// silent_server PATH: a server that takes connections on the Unix socket PATH and never
// says a word, as a PostgreSQL server that hangs would. The site record's tests point libpq
// at it (a socket folder and port: PATH is FOLDER/.s.PGSQL.PORT). Ends on SIGTERM or SIGINT,
// removing the socket; prints "listening" once connections are taken.

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
    volatile std::sig_atomic_t stopRequested = 0;

    void requestStop (int)      { stopRequested = 1; }
}

int main (int argc, char* argv[])
{
    if (argc != 2 || std::strlen (argv[1]) >= sizeof (sockaddr_un::sun_path))
    {
        std::fprintf (stderr, "usage: silent_server SOCKET-PATH\n");
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction (SIGTERM, &action, nullptr);
    sigaction (SIGINT, &action, nullptr);

    const int listener = ::socket (AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy (address.sun_path, argv[1]);
    ::unlink (argv[1]);

    if (listener < 0 || ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (listener, 64) != 0)
    {
        std::perror ("silent_server");
        return 1;
    }

    std::printf ("listening\n");
    std::fflush (stdout);

    // Connections are taken and kept open, unread and unanswered, until the end.
    std::vector<int> connections;

    while (! stopRequested)
    {
        pollfd p { listener, POLLIN, 0 };

        if (::poll (&p, 1, 100) > 0)
            if (const int c = ::accept (listener, nullptr, nullptr); c >= 0)
                connections.push_back (c);
    }

    for (const int c : connections)
        ::close (c);

    ::close (listener);
    ::unlink (argv[1]);
    return 0;
}
