// Process entry of kez-cli. Start-up order and exit statuses live in Kez_App.
int main() { return 0; }
