// Process entry: runs the framework host with the agent as its plug-in.
int main() { return 0; }
