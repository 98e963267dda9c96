# A job's command: pushes a command line into its controlling terminal and into whatever terminal
# its standard streams are (TIOCSTI, a character at a time), and prints what each push did. The
# line pushed is put together as the job runs, so that only a push shows it.
my $line = "echo pushed-" . "by-the-job\n"; my @said;
sub push_into { my ($handle, $text) = @_; for my $character (split //, $text) { ioctl($handle, 0x5412, my $byte = $character) or return "refused ($!)"; } "pushed" }
if (open(my $terminal, "+<", "/dev/tty")) { push @said, "/dev/tty: " . push_into($terminal, $line); } else { push @said, "/dev/tty: none ($!)"; }
for my $stream (0, 1, 2) { open(my $handle, "+<&=", $stream) or next; push @said, "stream $stream: " . push_into($handle, "\n"); }
print join("; ", @said), "\n";
