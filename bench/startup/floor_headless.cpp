// The floor of a headless program: Qt's core and a listening socket. Prints "ready" once it listens;
// with --exit it then ends, as a command does.
#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) return 1;
  std::puts("ready");
  std::fflush(stdout);
  if (argc == 2 && QByteArray(argv[1]) == "--exit") return 0;
  return QCoreApplication::exec();
}
