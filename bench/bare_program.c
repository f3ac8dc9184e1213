/* bare_program: starts and exits; the floor under every program's start-up. */
int main(void)
{
	return 0;
}
