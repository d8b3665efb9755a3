#!/usr/bin/env perl
# Each tool wrapper's --help, as a reader would use it: it exits 0, gives one
# usage (hostsim's quotes hostsim.exe's own as well, after "hostsim's own
# help:"), and ends with an example ("example...:" and indented command
# lines to the end) that runs as written from the top of the checkout and
# exits 0 (or the code a "# exits N" comment names) with some output.
#   help_examples.pl CHECKOUT
use strict;
use warnings;

my ($root) = @ARGV;
die "usage: help_examples.pl CHECKOUT\n" unless $root;
chdir $root or die "$root: $!\n";

# [wrapper, usage lines before an "own help:" quote, usage lines in the quote]
my @tools = (
  ['scripts/sigcheck', 1, 0],
  ['scripts/sigmake', 1, 0],
  ['scripts/hook-probe', 1, 0],
  ['scripts/hostsim', 1, 1],
);

sub run {  # run SCRIPT: (exit code, standard output, standard error)
  my ($script) = @_;
  my ($out_file, $err_file) = ("/tmp/help_examples.$$.out", "/tmp/help_examples.$$.err");
  my $pid = fork // die "fork: $!\n";
  if ($pid == 0) {
    open STDOUT, '>', $out_file or die;
    open STDERR, '>', $err_file or die;
    open STDIN, '<', '/dev/null' or die;
    exec 'bash', '-euo', 'pipefail', '-c', $script or die "bash: $!\n";
  }
  waitpid $pid, 0;
  my $exit = $? >> 8;
  my ($out, $err) = map { open my $f, '<', $_ or die; local $/; scalar(<$f>) // '' } $out_file, $err_file;
  unlink $out_file, $err_file;
  return ($exit, $out, $err);
}

my $failed = 0;
for my $t (@tools) {
  my ($tool, $usages, $quoted_usages) = @$t;
  my @faults;
  my ($exit, $help, $err) = run("$tool --help");
  push @faults, "--help exited $exit" if $exit;
  my @lines = split /\n/, $help;
  my ($quote) = grep { $lines[$_] =~ /'s own help:$/ } 0 .. $#lines;
  $quote //= scalar @lines;
  my $own = grep { /^\s*usage:/ } @lines[0 .. $quote - 1];
  my $quoted = grep { /^\s*usage:/ } @lines[$quote .. $#lines];
  push @faults, "gives $own usages, not $usages" if $own != $usages;
  push @faults, "quotes $quoted usages, not $quoted_usages" if $quoted != $quoted_usages;
  my ($at) = grep { $lines[$_] =~ /^example\b[^:]*:\s*$/ } reverse 0 .. $#lines;
  my @example = defined $at ? @lines[$at + 1 .. $#lines] : ();
  if (!@example || grep { !/^\s+\S/ } @example) {
    push @faults, "does not end with an example (\"example...:\", then indented command lines)";
  } else {
    my $script = join "\n", map { s/^\s+//r } @example;
    my ($code) = map { /#\s*exits?\s+(\d+)\s*$/ ? $1 : () } @example;
    $code //= 0;
    my ($ran, $out, $eout) = run($script);
    push @faults, "its example exited $ran, not $code: $script" . ($eout ? "\n    its standard error:\n$eout" : '')
      if $ran != $code;
    push @faults, "its example printed nothing: $script" unless $out =~ /\S/;
  }
  if (@faults) {
    ++$failed;
    print "$tool --help: FAILED\n", map { "    $_\n" } @faults;
    print "    its standard error:\n", map { "      $_\n" } split /\n/, $err if $err;
    next;
  }
  print "$tool --help: ok, its example runs: ", join('; ', map { s/^\s+//r } @example), "\n";
}
print scalar(@tools), " tools' help checked, $failed failed\n";
exit($failed ? 1 : 0);
