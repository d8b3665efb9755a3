#!/usr/bin/env perl
# Runs the command examples of the README and of every page of docs/ as a
# reader would, from the top of the checkout: every ```sh block (also one
# indented in a list), as one bash script, must exit 0 (or the code a
# "# exits N" comment in it names), and when the next fenced block is a plain
# ``` block before the next heading, its lines must be the first lines of the
# example's standard output, in order; a line that is only "..." stands for
# any number of lines (the output's rest, when it is last). Blocks with a
# `make` command are not run (the targets build and test whole trees; `make
# test` is what runs this). The examples of one page run in order, so a
# page's walk-through may build on its earlier steps.
# Every link of a page to another page of ours, or to one of its headings,
# must lead there, and the README must link every page of docs/.
# Lines compare with runs of blanks as one space, hex numbers after "=" or
# "+", and bare ones of three or more characters with a digit, as any
# (offsets differ between builds), and "..." inside a line as any text.
#   readme_examples.pl CHECKOUT [PAGE...]   (default: README.md docs/*.md)
use strict;
use warnings;

my ($root, @pages) = @ARGV;
die "usage: readme_examples.pl CHECKOUT [PAGE...]\n" unless $root;
@pages = ('README.md', map { s{^\Q$root\E/}{}r } sort glob("$root/docs/*.md")) unless @pages;
die "$root: no README.md\n" unless -f "$root/README.md";

my ($run, $failed) = (0, 0);
for my $page (@pages) {
  my ($r, $f) = run_page($page);
  $run += $r;
  $failed += $f;
}
my $broken = check_links(@pages);
print "$run examples run on ", scalar(@pages), " pages, $failed failed; $broken broken links\n";
exit($failed || $broken ? 1 : 0);

# The anchor a heading gets: lower case, punctuation dropped, blanks as "-".
sub anchor {
  my $s = lc shift;
  $s =~ s/[^\w\- ]//g;
  $s =~ s/ /-/g;
  return $s;
}

# Every link of a page to a page of ours (and to a heading of it) leads
# somewhere, and the README links every page of docs/. Returns the faults.
sub check_links {
  my @checked = @_;
  my (%anchors, %linked, @faults);
  my $headings = sub {
    my ($page) = @_;
    return $anchors{$page} //= do {
      open my $fh, '<', "$root/$page" or return undef;
      my ($fence, %a) = (0);
      for (<$fh>) {
        $fence = !$fence if /^\s*```/;
        $a{anchor($1)} = 1 if !$fence && /^#+\s+(.*?)\s*$/;
      }
      \%a;
    };
  };
  for my $page (@checked) {
    open my $fh, '<', "$root/$page" or die "$root/$page: $!\n";
    (my $dir = $page) =~ s{[^/]*$}{};
    my $n = 0;
    for my $line (<$fh>) {
      ++$n;
      while ($line =~ /\]\(([^)\s]+)\)/g) {
        my $link = $1;
        next if $link =~ m{^[a-z]+://};
        my ($file, $anchor) = split /#/, $link, 2;
        my $target = $file eq '' ? $page : "$dir$file";
        1 while $target =~ s{(^|/)(?!\.\./)[^/]+/\.\./}{$1};
        $linked{$target} = 1 if $page eq 'README.md';
        if (!-e "$root/$target") {
          push @faults, "$page:$n: links to $link, which does not exist";
        } elsif (defined $anchor && $target =~ /\.md$/) {
          my $a = $headings->($target);
          push @faults, "$page:$n: links to $link, a heading $target does not have" unless $a && $a->{$anchor};
        }
      }
    }
  }
  for my $page (grep { m{^docs/} } @checked) {
    push @faults, "README.md links nowhere to $page" unless $linked{$page};
  }
  print map { "$_\n" } @faults;
  return scalar @faults;
}

# run_page PAGE: (examples run, examples failed) of PAGE (relative to CHECKOUT).
sub run_page {
  my ($page) = @_;
  open my $fh, '<', "$root/$page" or die "$root/$page: $!\n";
  my @lines = map { s/\r?\n$//r } <$fh>;
  my ($run, $failed) = (0, 0);
  for my $e (examples(@lines)) {
    my $verdict = run_example($page, @$e);
    ++$run if defined $verdict;
    ++$failed if $verdict;
  }
  return ($run, $failed);
}

# The examples: [first line number, script, expected lines].
sub examples {
  my @lines = @_;
  my @examples;
  for (my $i = 0; $i < @lines; ++$i) {
    next unless $lines[$i] =~ /^(\s*)```sh\s*$/;
    my ($indent, $start, @script) = ($1, $i + 1);
    for (++$i; $i < @lines && $lines[$i] !~ /^\s*```/; ++$i) { push @script, $lines[$i] =~ s/^$indent//r }
    my @expected;
    for (my $j = $i + 1; $j < @lines; ++$j) {
      last if $lines[$j] =~ /^#/ || $lines[$j] =~ /^\s*```\S/;
      next unless $lines[$j] =~ /^\s*```\s*$/;
      for (++$j; $j < @lines && $lines[$j] !~ /^\s*```/; ++$j) {
        push @expected, $lines[$j] =~ /^\s*\.\.\.\s*$/ ? undef : $lines[$j];
      }
      last;
    }
    push @examples, [$start, \@script, \@expected];
  }
  return @examples;
}

sub normal {
  my $s = shift;
  $s =~ s/^\s+|\s+$//g;
  $s =~ s/\s+/ /g;
  $s =~ s/(?<=[=+])[0-9a-f]+\b/#/g;
  $s =~ s/\b(?=[0-9a-f]*[0-9])[0-9a-f]{3,}\b/#/g;
  return $s;
}
sub matches {
  my ($want, $got) = map { normal($_) } @_;
  my $re = join '.*', map { quotemeta } split /\.\.\./, $want, -1;
  return $got =~ /^$re$/;
}

# run_example PAGE LINE SCRIPT EXPECTED: undef when not run, else 0 (ok) or 1.
sub run_example {
  my ($page, $line, $script, $expected) = @_;
  my ($first) = grep { /\S/ && !/^\s*#/ } @$script;
  $first //= '';
  if (grep { /^\s*make(\s|$)/ } @$script) {
    print "$page:$line: not run (a make target): $first\n";
    return undef;
  }
  my ($code) = map { /#\s*exits?\s+(\d+)\s*$/ ? $1 : () } @$script;
  $code //= 0;
  my $out_file = "/tmp/readme_examples.$$.out";
  my $err_file = "/tmp/readme_examples.$$.err";
  my $pid = fork // die "fork: $!\n";
  if ($pid == 0) {
    chdir $root or die "$root: $!\n";
    open STDOUT, '>', $out_file or die;
    open STDERR, '>', $err_file or die;
    open STDIN, '<', '/dev/null' or die;
    exec 'bash', '-euo', 'pipefail', '-c', join("\n", @$script) or die "bash: $!\n";
  }
  waitpid $pid, 0;
  my $exit = $? >> 8;
  my @out = do { open my $o, '<', $out_file or die; map { s/\r?\n$//r } <$o> };
  my $err = do { open my $o, '<', $err_file or die; local $/; <$o> };
  unlink $out_file, $err_file;
  my @faults;
  push @faults, "exited $exit, not $code" if $exit != $code;
  my ($k, $skipping) = (0, 0);
  for my $want (@$expected) {
    if (!defined $want) {
      $skipping = 1;
      next;
    }
    ++$k while $skipping && defined $out[$k] && !matches($want, $out[$k]);
    $skipping = 0;
    if (defined $out[$k] && matches($want, $out[$k])) {
      ++$k;
      next;
    }
    push @faults, sprintf("output line %d is\n      %s\n    the page says\n      %s",
                          $k + 1, $out[$k] // '(no more output)', $want);
    last;
  }
  if (@faults) {
    print "$page:$line: FAILED: $first\n", map { "    $_\n" } @faults;
    print "    its standard error:\n", map { "      $_\n" } split /\n/, $err if $err;
    return 1;
  }
  printf "%s:%d: ok (%d output lines checked): %s\n", $page, $line, scalar(grep { defined } @$expected), $first;
  return 0;
}
