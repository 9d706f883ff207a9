#include "client/main/agent.h"

int main(int argc, char** argv) { return client::Main(argc, argv); }
